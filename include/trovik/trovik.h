/* SPDX-License-Identifier: MIT */
/*
 * libtrovik: reads and writes packed files.
 *
 * A packed file ends in a 64-byte trailer whose first two bytes (little-endian) give the offset
 * of the packed block, which runs from there to the end of the file. The block holds a 32-bit
 * little-endian unpacked size, then token groups: a 32-bit big-endian control word (30 flags
 * from bit 31 down, the window mode in bits 1..0) and up to 30 tokens, each a literal byte or a
 * two-byte copy token.
 *
 * Every call returns TROVIK_OK (0) or a negative result code (the streamed calls also
 * TROVIK_STREAM_END, which is positive), never writes outside the buffers
 * it is given, needs no spare room behind them, and keeps no state of its own: calls on
 * different objects may run on different threads at once. The library does no I/O.
 */
#ifndef TROVIK_TROVIK_H
#define TROVIK_TROVIK_H

#include <stddef.h>
#include <stdint.h>

/* Only these calls leave the library: on Windows the DLL exports them (a caller reaches them
 * through the import library, or links the static library); elsewhere they alone are visible. */
#if defined(TROVIK_BUILDING) && defined(_WIN32)
#define TROVIK_API __declspec(dllexport)
#elif defined(TROVIK_BUILDING) && defined(__GNUC__)
#define TROVIK_API __attribute__((visibility("default")))
#else
#define TROVIK_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The version, set here only: CMake, the pkg-config file and the Python package read these three
 * lines. The minor number grows with new calls, the patch with fixes; the major one with the
 * soname. */
#define TROVIK_VERSION_MAJOR 1
#define TROVIK_VERSION_MINOR 3
#define TROVIK_VERSION_PATCH 0
#define TROVIK_VERSION_NUMBER (TROVIK_VERSION_MAJOR * 10000 + TROVIK_VERSION_MINOR * 100 + TROVIK_VERSION_PATCH)
#define TROVIK_VERSION_TEXT_(n) #n
#define TROVIK_VERSION_TEXT(n) TROVIK_VERSION_TEXT_(n)
#define TROVIK_VERSION_STRING \
    TROVIK_VERSION_TEXT(TROVIK_VERSION_MAJOR) "." TROVIK_VERSION_TEXT(TROVIK_VERSION_MINOR) "." TROVIK_VERSION_TEXT(TROVIK_VERSION_PATCH)

/* The version of the library in use, which may be newer than the header a program was built
 * with: TROVIK_VERSION_NUMBER (major * 10000 + minor * 100 + patch) and TROVIK_VERSION_STRING
 * ("1.2.0") as the library was built. */
TROVIK_API unsigned trovik_version_number(void);
TROVIK_API const char *trovik_version_string(void);

enum {
    TROVIK_OK = 0,
    TROVIK_FILE_TOO_SHORT = -1,       /* shorter than the 64-byte trailer */
    TROVIK_OFFSET_PAST_END = -2,      /* the block offset lies beyond the end of the file */
    TROVIK_BLOCK_TOO_SHORT = -3,      /* fewer than the 4 bytes of the unpacked size */
    TROVIK_SIZE_TOO_LARGE = -4,       /* the unpacked size is 2^31 or more */
    TROVIK_DATA_ENDS = -5,            /* a control word or token lies past the end of the block */
    TROVIK_COPY_BEFORE_START = -6,    /* a copy reaches before the first byte produced */
    TROVIK_OUTPUT_TOO_SMALL = -7,     /* out_capacity is below what the call must write */
    TROVIK_BAD_LEVEL = -8,            /* a level outside 1 to 9 */
    TROVIK_INPUT_TOO_LARGE = -9,      /* more than 2147483647 bytes to pack */
    TROVIK_OUT_OF_MEMORY = -10,       /* the packer's tables could not be had */
    TROVIK_BAD_ARGUMENT = -11,        /* a null pointer where a buffer or result is needed, or a
                                         call for the other kind of decoder */
    TROVIK_CANCELLED = -12,           /* the progress callback asked the packing to stop */
    TROVIK_STREAM_END = 1             /* a streamed block has every byte of its unpacked size */
};

#define TROVIK_TRAILER_SIZE 64
#define TROVIK_HISTORY_SIZE 16384     /* the farthest a copy reaches back */
#define TROVIK_LARGEST_SIZE 0x7FFFFFFF /* the largest unpacked size */
#define TROVIK_FASTEST_LEVEL 1
#define TROVIK_DEFAULT_LEVEL 6
#define TROVIK_BEST_LEVEL 9

/* The text for a result code, as trovik prints it for that fault (without the number that some
 * of its messages add: the offset or size at fault). Never NULL. */
TROVIK_API const char *trovik_result_text(int result);

/* ---- whole files --------------------------------------------------------------------------- */

/* What trovik_file_info reads. Its size, 64 bytes, holds for every libtrovik.so.1: a later
 * version gives the reserved fields a meaning, in order, and every call that fills the struct
 * sets each reserved field it does not give a meaning to zero. */
typedef struct trovik_info {
    uint64_t block_offset;  /* where the packed block begins */
    uint64_t block_size;    /* from there to the end of the file, the trailer included */
    uint64_t unpacked_size;
    uint64_t reserved[5];   /* zero */
} trovik_info;

/* Reads the trailer and the block header of the whole packed file [file, file + file_size). */
TROVIK_API int trovik_file_info(const void *file, size_t file_size, trovik_info *info);

/* Unpacks the whole packed file into out; *out_size (which must not be NULL) receives the
 * unpacked size. An out_capacity of at least the unpacked size suffices (TROVIK_OUTPUT_TOO_SMALL
 * otherwise, before any byte is written, and *out_size is 0). On a data fault, out holds the
 * bytes produced before the control word or token at fault and *out_size counts them; on any
 * other failure *out_size is 0. */
TROVIK_API int trovik_unpack_file(const void *file, size_t file_size, void *out, size_t out_capacity,
                                  size_t *out_size);

/* Checks the whole packed file as trovik_decode_check does, storing nothing and allocating
 * nothing: the result that unpacking it would give. When fault_offset is not NULL and the data is
 * at fault, it receives the offset in the file of the control word or token at fault; otherwise
 * it is left alone. */
TROVIK_API int trovik_check_file(const void *file, size_t file_size, uint64_t *fault_offset);

/* The most bytes trovik_pack_file writes for in_size bytes with a template of template_size
 * bytes (0 for none). */
TROVIK_API size_t trovik_pack_file_bound(size_t in_size, size_t template_size);

/* Called now and then while packing with the input bytes packed so far. */
typedef void (*trovik_progress)(void *context, size_t done, size_t total);

/* Packs in_size bytes at a level from 1 (fastest) to 9 (smallest) into a whole packed file.
 * Without a template (NULL) the block offset is 0 and the trailer zero; with one, a packed file
 * whose layout the new file keeps: its leading bytes, its block offset and its trailer bytes 2 to
 * 63, so only the block differs. out_capacity of trovik_pack_file_bound suffices. */
TROVIK_API int trovik_pack_file(const void *in, size_t in_size, int level, const void *template_file,
                                size_t template_size, void *out, size_t out_capacity, size_t *out_size);

/* trovik_pack_file, calling progress (when not NULL) as it goes. */
TROVIK_API int trovik_pack_file_progress(const void *in, size_t in_size, int level, const void *template_file,
                                         size_t template_size, void *out, size_t out_capacity,
                                         size_t *out_size, trovik_progress progress, void *context);

/* How trovik_pack packs. struct_size lets the struct grow: a caller sets it to
 * sizeof(trovik_pack_params) as its header knows it. A size below this header's is refused
 * (TROVIK_BAD_ARGUMENT); fields that a later header adds will take their defaults when a caller
 * passes this header's size. TROVIK_PACK_PARAMS_INIT gives the defaults. */
typedef struct trovik_pack_params {
    size_t struct_size;
    int level;                 /* 1 (fastest) to 9 (smallest) */
    int threads;               /* threads that pack; 0: one for each CPU the process may run on */
    const void *template_file; /* as trovik_pack_file takes it: NULL for none */
    size_t template_size;
    /* When not NULL: called on the calling thread only, after each segment of about 1 MiB, with
     * the input bytes packed so far; the last call has done == total. A
     * non-zero result cancels the packing, which ends with TROVIK_CANCELLED. */
    int (*progress)(void *context, uint64_t done, uint64_t total);
    void *context;
} trovik_pack_params;

#define TROVIK_PACK_PARAMS_INIT { sizeof(trovik_pack_params), TROVIK_DEFAULT_LEVEL, 0, NULL, 0, NULL, NULL }

/* trovik_pack_file on params->threads threads. The input is packed in segments of a size that
 * depends on the level alone, each on whichever thread is free, and joined in order: the file is
 * the same bytes for every thread count, and the same as trovik_pack_file's. Threads start with
 * every signal blocked, so signals reach only the caller's threads; when the system will not
 * start a thread, the others (down to the calling thread alone) do its share. The memory used,
 * beyond the input and the output, is at most about 6 MiB a thread. *out_size receives the
 * file's size, or 0 on any fault. */
TROVIK_API int trovik_pack(const void *in, size_t in_size, const trovik_pack_params *params, void *out,
                           size_t out_capacity, size_t *out_size);

/* ---- packing as a stream ------------------------------------------------------------------ */

/* A packed file made from input given in pieces, in bounded memory: the same bytes as trovik_pack
 * with the same params, for any pieces and thread count. The input is cut into the segments
 * trovik_pack uses; each is copied, packed on the threads (or, with one thread, on the calling
 * thread as it is needed), and its packed bytes go to the sink in order, on the calling thread,
 * from within trovik_pack_stream_write or trovik_pack_stream_finish. Memory: two segments' input
 * and packed bytes (about 4.5 MiB) and the packer's tables for each thread, whatever the input's
 * size.
 *
 * The file goes to the sink from its first byte to its last: the template's leading bytes (none
 * without a template), the block's 4-byte unpacked size, the segments, the trailer. When the
 * unpacked size is given up front it is written in its place; when it is TROVIK_SIZE_UNKNOWN,
 * those 4 bytes go out as FF FF FF FF (a size no reader takes, so a file left so is refused) and
 * trovik_pack_stream_finish gives the bytes to write over them and their offset in the file. */
typedef struct trovik_pack_stream trovik_pack_stream;

#define TROVIK_SIZE_UNKNOWN UINT64_MAX

/* Takes the next size bytes of the packed file (size > 0); a non-zero result cancels the packing:
 * the call under way ends with TROVIK_CANCELLED. The bytes are the library's only during the
 * call. */
typedef int (*trovik_sink)(void *context, const void *bytes, size_t size);

/* Makes a stream in *stream (NULL on failure). params as trovik_pack takes them (the template is
 * copied: the caller may free it); unpacked_size, the input bytes that will be written in all, at
 * most TROVIK_LARGEST_SIZE (TROVIK_INPUT_TOO_LARGE above), or TROVIK_SIZE_UNKNOWN. progress, when
 * given, is called after each segment that went to the sink, with total the unpacked size (while
 * it is unknown, TROVIK_SIZE_UNKNOWN; the last call, from finish, has done == total). Nothing goes
 * to the sink yet. Fails with the results of trovik_pack for the same params (TROVIK_BAD_ARGUMENT,
 * TROVIK_FILE_TOO_SHORT, TROVIK_OFFSET_PAST_END, TROVIK_BAD_LEVEL), TROVIK_BAD_ARGUMENT for a NULL
 * sink or stream, or TROVIK_OUT_OF_MEMORY. */
TROVIK_API int trovik_pack_stream_create(const trovik_pack_params *params, uint64_t unpacked_size,
                                         trovik_sink sink, void *context, trovik_pack_stream **stream);

/* Gives the next in_size bytes of input, which the stream copies before it returns; packed
 * segments go to the sink as they are done, and the call waits for the threads only when the
 * segments under way hold all the memory the stream has. Input beyond the size given to create
 * is TROVIK_BAD_ARGUMENT; beyond TROVIK_LARGEST_SIZE in all, TROVIK_INPUT_TOO_LARGE.
 *
 * Every failure of a write or of finish (those, TROVIK_CANCELLED from the sink or progress,
 * TROVIK_OUT_OF_MEMORY) ends the stream: its threads stop, and every later call on it returns
 * the same result and sends nothing; the caller throws away what the sink got. */
TROVIK_API int trovik_pack_stream_write(trovik_pack_stream *stream, const void *in, size_t in_size);

/* Ends the input: packs what is left, sends it and the trailer to the sink. *file_size receives
 * the bytes the sink got in all; *header_offset the offset in the file of the block's 4-byte
 * unpacked size, and header those 4 bytes (little-endian): with TROVIK_SIZE_UNKNOWN the caller
 * writes them there; otherwise they are what went out. Each of the three may be NULL. Fewer input
 * bytes than the size given to create is TROVIK_BAD_ARGUMENT. A second finish is
 * TROVIK_BAD_ARGUMENT, as is a write after it. */
TROVIK_API int trovik_pack_stream_finish(trovik_pack_stream *stream, uint64_t *file_size, uint64_t *header_offset,
                                         uint8_t header[4]);

/* Stops the stream's threads and frees it, finished or not; NULL is allowed. */
TROVIK_API void trovik_pack_stream_free(trovik_pack_stream *stream);

/* ---- file layout --------------------------------------------------------------------------- */

/* The block offset that a trailer's first two bytes give. */
TROVIK_API unsigned trovik_block_offset(const void *trailer);

/* Whether a file of file_size bytes can hold a block at block_offset: TROVIK_OK,
 * TROVIK_FILE_TOO_SHORT or TROVIK_OFFSET_PAST_END. */
TROVIK_API int trovik_check_layout(uint64_t file_size, uint64_t block_offset);

/* The most bytes of a block, header included, that decoding a block of this unpacked size can
 * read; the bytes behind them are never looked at. */
TROVIK_API uint64_t trovik_block_reach(uint32_t unpacked_size);

/* ---- blocks -------------------------------------------------------------------------------- */

/* One block being decoded. Plain data that the caller owns; the fields up to produced are for
 * reading, the rest belongs to the library. Its size and the place of every field stay as they are
 * for all of libtrovik.so.1: fields to come take the reserved room. */
typedef struct trovik_decoder {
    const uint8_t *block;   /* first byte of the block (NULL for a streamed block) */
    const uint8_t *cursor;  /* next byte to read; on a fault, the control word or token at fault */
    const uint8_t *end;     /* one past the last byte of the block */
    uint32_t unpacked_size;
    int32_t fault;          /* TROVIK_OK, or the data fault that stopped the decoder */
    uint64_t produced;      /* bytes produced so far; after a fault, those before the token at fault */
    uint64_t consumed;      /* bytes of the block read so far, header included; after a fault, the
                               offset in the block of the control word or token at fault */
    /* The library's own: how the block comes, and where a streamed block stands between calls. */
    uint32_t stream_word;   /* the control word of the group under way */
    uint8_t stream_tokens;  /* tokens left under it */
    uint8_t stream_held;    /* bytes of a header, control word or token held in stream_bytes */
    uint8_t stream_state;   /* 0 not begun, 1 a block in memory, 2 a streamed block before its
                               header, 3 a streamed block past it */
    uint8_t stream_bytes[5];
    uint64_t reserved[8];   /* room for fields to come: zero */
} trovik_decoder;

/* A data fault (TROVIK_BLOCK_TOO_SHORT, TROVIK_SIZE_TOO_LARGE, TROVIK_DATA_ENDS,
 * TROVIK_COPY_BEFORE_START) is kept in the decoder's fault field: every later decoding or checking
 * call on that decoder returns it again, stores nothing and moves nothing, until
 * trovik_decode_begin or trovik_stream_begin starts it anew. TROVIK_OUTPUT_TOO_SMALL and
 * TROVIK_BAD_ARGUMENT are not faults of the data and change nothing: the call may be made again
 * with more room. */

/* The most bytes one token group can store (30 copies of 34 bytes), and so the least capacity with
 * which trovik_decode_chunk always makes progress. */
#define TROVIK_MIN_CHUNK 1020

/* The longest copy, and so the least capacity with which trovik_decode_stream always makes
 * progress. */
#define TROVIK_LONGEST_COPY 34

/* The most bytes a block of block_size bytes (header included; anything behind its stream may
 * be in it too) can unpack to, never above TROVIK_LARGEST_SIZE: a block whose header claims more
 * cannot be decoded, so a caller can refuse it before allocating the output. Reached: a literal,
 * then copies of 34 bytes under control words in window mode 3. */
TROVIK_API size_t trovik_unpack_bound(size_t block_size);

/* Reads the block header of [block, block + block_size). */
TROVIK_API int trovik_decode_begin(trovik_decoder *d, const void *block, size_t block_size);

/* Decodes into out[0, capacity) and stops at a token-group boundary when the next group might
 * not fit, or at the end of the block's data (produced == unpacked_size). After the first
 * chunk, the min(produced, TROVIK_HISTORY_SIZE) bytes before out must be the last bytes
 * produced: the caller carries them from chunk to chunk. *written receives the bytes stored;
 * after a fault, those stored before the token at fault (and 0 on every later call). When the
 * rest of the block does not fit in capacity and the next group might not fit either, nothing is
 * stored and the result is TROVIK_OUTPUT_TOO_SMALL: a capacity of TROVIK_MIN_CHUNK or more, or
 * of at least unpacked_size - produced, never gets it. */
TROVIK_API int trovik_decode_chunk(trovik_decoder *d, void *out, size_t capacity, size_t *written);

/* Decodes the rest of the block into out, which holds at least unpacked_size - produced bytes
 * (TROVIK_OUTPUT_TOO_SMALL otherwise, before any byte is stored). After a fault, produced counts
 * the bytes stored before the token at fault. */
TROVIK_API int trovik_decode_all(trovik_decoder *d, void *out, size_t capacity);

/* Checks the rest of the block without storing a byte: walks its tokens, sums their lengths and
 * checks a copy's distance only while it can reach before the first byte. The same result as
 * decoding the rest, and produced, consumed and cursor end as decoding would leave them (on a
 * fault, at the control word or token at fault). Much faster than decoding. */
TROVIK_API int trovik_decode_check(trovik_decoder *d);

/* ---- streamed blocks ---------------------------------------------------------------------- */

/* Starts a decoder for a block that comes in pieces, through a bounded input window: the first
 * 4 bytes fed are its header, and unpacked_size is known once consumed passes them. block,
 * cursor and end stay NULL; consumed counts the block's bytes taken as whole headers, control
 * words and tokens. */
TROVIK_API int trovik_stream_begin(trovik_decoder *d);

/* Feeds the next piece [in, in + in_size) of the block and decodes into out[0, out_capacity),
 * as far as both go: it stops when the piece is used up, before a token that does not fit in what
 * is left of out, or at the end of the block's data. *in_used receives the bytes of the piece
 * taken (a header, control word or copy token cut by the piece's end is held in the decoder, and
 * counts as taken); the caller passes the rest again, after more room or with more bytes. The
 * bytes of the piece behind the end of the block's data are not taken. *written receives the
 * bytes stored; as with trovik_decode_chunk, the min(produced, TROVIK_HISTORY_SIZE) bytes before
 * out must be the last bytes produced. in_is_last (non-zero) says that the block ends with this
 * piece: what the stream still needs is then TROVIK_DATA_ENDS (TROVIK_BLOCK_TOO_SHORT for the
 * header). Returns TROVIK_STREAM_END once every byte is produced (and on every later call),
 * TROVIK_OK while more is to come, TROVIK_OUTPUT_TOO_SMALL when nothing could be taken nor
 * stored for want of room (an out_capacity of TROVIK_LONGEST_COPY or more never gets it), or a
 * data fault, which stays (see above). */
TROVIK_API int trovik_decode_stream(trovik_decoder *d, const void *in, size_t in_size, int in_is_last,
                                    size_t *in_used, void *out, size_t out_capacity, size_t *written);

/* trovik_decode_stream without output: checks the streamed block as trovik_decode_check does,
 * with the same results, counts and faults as decoding it. */
TROVIK_API int trovik_check_stream(trovik_decoder *d, const void *in, size_t in_size, int in_is_last,
                                   size_t *in_used);

/* ---- packing blocks ----------------------------------------------------------------------- */

/* The most bytes trovik_pack_block writes for in_size bytes: the all-literal block. */
TROVIK_API size_t trovik_pack_block_bound(size_t in_size);

/* Packs in_size bytes into one block. */
TROVIK_API int trovik_pack_block(const void *in, size_t in_size, int level, void *out, size_t out_capacity,
                                 size_t *out_size, trovik_progress progress, void *context);

#ifdef __cplusplus
}
#endif

#endif
