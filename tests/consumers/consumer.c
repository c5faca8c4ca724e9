/* SPDX-License-Identifier: MIT */
/* A C99 program on the installed library: checks the library's version against the header's,
 * unpacks a packed file, checks it against the plain file, packs that again at every level and
 * unpacks each result. Usage: consumer PACKED PLAIN */
#include <trovik/trovik.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Proves the library usable from plain C by a round trip: the packed input must unpack to the
   plain one, and the plain one must survive packing and unpacking at each level. main stops at the
   first check that fails, returning 1, or 2 for wrong arguments or unreadable files. read_all
   finds a file's length by seeking to its end and returns a heap buffer that main owns, or null on
   failure. */
static unsigned char *read_all(const char *name, size_t *size)
{
    FILE *f = fopen(name, "rb");
    unsigned char *data = NULL;
    long length;
    if (f == NULL || fseek(f, 0, SEEK_END) != 0 || (length = ftell(f)) < 0 || fseek(f, 0, SEEK_SET) != 0)
        return NULL;
    /* The extra byte keeps the request above zero, so for an empty file null still means failure. */
    data = malloc((size_t)length + 1);
    if (data != NULL && fread(data, 1, (size_t)length, f) != (size_t)length) {
        free(data);
        data = NULL;
    }
    fclose(f);
    *size = (size_t)length;
    return data;
}

int main(int argc, char **argv)
{
    size_t packed_size = 0, plain_size = 0, out_size = 0;
    unsigned char *packed, *plain, *out, *again;
    trovik_info info;
    int level, r;
    /* The order matters: argc is tested before argv[1] and argv[2] are read. */
    if (argc != 3 || (packed = read_all(argv[1], &packed_size)) == NULL || (plain = read_all(argv[2], &plain_size)) == NULL) {
        fprintf(stderr, "usage: consumer PACKED PLAIN\n");
        return 2;
    }
    /* The macros were fixed when this program was compiled, while the functions answer for the
       library it runs with. */
    if (trovik_version_number() != TROVIK_VERSION_NUMBER || strcmp(trovik_version_string(), TROVIK_VERSION_STRING) != 0) {
        fprintf(stderr, "library %s under header %s\n", trovik_version_string(), TROVIK_VERSION_STRING);
        return 1;
    }
    r = trovik_file_info(packed, packed_size, &info);
    /* The recorded size must match first, because out is sized from the plain file. */
    if (r != TROVIK_OK || info.unpacked_size != plain_size) {
        fprintf(stderr, "info: %s\n", trovik_result_text(r));
        return 1;
    }
    out = malloc(plain_size + 1);
    r = trovik_unpack_file(packed, packed_size, out, plain_size, &out_size);
    if (r != TROVIK_OK || out_size != plain_size || memcmp(out, plain, plain_size) != 0) {
        fprintf(stderr, "unpack: %s\n", trovik_result_text(r));
        return 1;
    }
    /* The bound takes no level, so one buffer serves the whole loop. */
    again = malloc(trovik_pack_file_bound(plain_size, packed_size));
    for (level = TROVIK_FASTEST_LEVEL; level <= TROVIK_BEST_LEVEL; ++level) {
        size_t again_size = 0;
        r = trovik_pack_file(plain, plain_size, level, packed, packed_size, again,
                             trovik_pack_file_bound(plain_size, packed_size), &again_size);
        /* Unpacks only after a successful pack, so r keeps the first error for the message. */
        if (r == TROVIK_OK)
            r = trovik_unpack_file(again, again_size, out, plain_size, &out_size);
        if (r != TROVIK_OK || out_size != plain_size || memcmp(out, plain, plain_size) != 0) {
            fprintf(stderr, "level %d: %s\n", level, trovik_result_text(r));
            return 1;
        }
    }
    printf("unpacked %lu bytes and packed them at every level\n", (unsigned long)plain_size);
    free(packed);
    free(plain);
    free(out);
    free(again);
    return 0;
}
