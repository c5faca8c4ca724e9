/* SPDX-License-Identifier: MIT */
/* trovik._trovik: libtrovik's whole-file calls on Python's buffer protocol, and its streamed
 * calls for files read and written in pieces. The results are bytes objects that the library
 * fills in place (no zeroing, no copy), and every call into the library runs with the GIL
 * released, so threads pack and unpack at once. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <trovik/trovik.h>

#include <errno.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

static PyObject *trovik_error;   /* trovik.Error, an OSError */
static PyObject *truncated_error; /* trovik.TruncatedError: an Error and an EOFError */
static PyObject *code_type;    /* trovik.Code, an IntEnum of the result codes below */

/* The library's result codes by name, for trovik.Code: the one list of them on this side. */
static const struct {
    const char *name;
    int value;
} code_names[] = {
    {"OK", TROVIK_OK},
    {"FILE_TOO_SHORT", TROVIK_FILE_TOO_SHORT},
    {"OFFSET_PAST_END", TROVIK_OFFSET_PAST_END},
    {"BLOCK_TOO_SHORT", TROVIK_BLOCK_TOO_SHORT},
    {"SIZE_TOO_LARGE", TROVIK_SIZE_TOO_LARGE},
    {"DATA_ENDS", TROVIK_DATA_ENDS},
    {"COPY_BEFORE_START", TROVIK_COPY_BEFORE_START},
    {"OUTPUT_TOO_SMALL", TROVIK_OUTPUT_TOO_SMALL},
    {"BAD_LEVEL", TROVIK_BAD_LEVEL},
    {"INPUT_TOO_LARGE", TROVIK_INPUT_TOO_LARGE},
    {"OUT_OF_MEMORY", TROVIK_OUT_OF_MEMORY},
    {"BAD_ARGUMENT", TROVIK_BAD_ARGUMENT},
    {"CANCELLED", TROVIK_CANCELLED},
    {"STREAM_END", TROVIK_STREAM_END},
};

/* A large output is written once, front to back, in a fresh mapping: asked for in huge pages,
 * it takes one page fault per 2 MiB instead of one per 4 KiB, which otherwise cost several times
 * the decoding itself. Only the whole huge pages inside the buffer are asked for; the call is
 * advice, and where the kernel declines it nothing changes. */
static void prefer_huge_pages(char *buffer, size_t size)
{
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    const uintptr_t huge = (uintptr_t)2 << 20;
    if (size < 2 * huge)
        return;
    const uintptr_t start = ((uintptr_t)buffer + huge - 1) & ~(huge - 1), end = ((uintptr_t)buffer + size) & ~(huge - 1);
    if (end > start)
        madvise((void *)start, end - start, MADV_HUGEPAGE);
#else
    (void)buffer;
    (void)size;
#endif
}

/* Raises trovik.Error(message) with its code and offset (None where there is none): a
 * TruncatedError where the file ends too soon for what it says it holds. */
static PyObject *raise_error(int code, const char *message, PyObject *offset)
{
    PyObject *type = code == TROVIK_FILE_TOO_SHORT || code == TROVIK_BLOCK_TOO_SHORT || code == TROVIK_DATA_ENDS
                         ? truncated_error
                         : trovik_error;
    PyObject *e = PyObject_CallFunction(type, "s", message);
    if (e != NULL) {
        PyObject *c = PyObject_CallFunction(code_type, "i", code);
        if (c == NULL) { /* a code this module has no name for: the number */
            PyErr_Clear();
            c = PyLong_FromLong(code);
        }
        if (c != NULL && PyObject_SetAttrString(e, "code", c) == 0 && PyObject_SetAttrString(e, "offset", offset) == 0)
            PyErr_SetObject(type, e);
        Py_XDECREF(c);
        Py_DECREF(e);
    }
    return NULL;
}

/* The fault of a file that trovik_file_info refused, in the words of the trovik program. */
static PyObject *raise_info_error(int code, const trovik_info *info)
{
    char text[96];
    if (code == TROVIK_OFFSET_PAST_END)
        PyOS_snprintf(text, sizeof text, "block offset %llu lies beyond the end of the packed file",
                      (unsigned long long)info->block_offset);
    else if (code == TROVIK_SIZE_TOO_LARGE)
        PyOS_snprintf(text, sizeof text, "unpacked size %llu is too large", (unsigned long long)info->unpacked_size);
    else
        return raise_error(code, trovik_result_text(code), Py_None);
    return raise_error(code, text, Py_None);
}

/* The data fault of a file, with the byte at fault where it has one; checked again, without
 * keeping the output, for the offset. */
static PyObject *raise_data_error(const Py_buffer *file)
{
    uint64_t at = 0;
    int code;
    Py_BEGIN_ALLOW_THREADS
    code = trovik_check_file(file->buf, (size_t)file->len, &at);
    Py_END_ALLOW_THREADS
    if (code != TROVIK_DATA_ENDS && code != TROVIK_COPY_BEFORE_START) {
        code = code == TROVIK_OK ? TROVIK_OUTPUT_TOO_SMALL : code; /* a bound above what the block gave */
        return raise_error(code, trovik_result_text(code), Py_None);
    }
    char text[128];
    PyOS_snprintf(text, sizeof text, "%s at byte %llu", trovik_result_text(code), (unsigned long long)at);
    PyObject *offset = PyLong_FromUnsignedLongLong(at);
    if (offset == NULL)
        return NULL;
    raise_error(code, text, offset);
    Py_DECREF(offset);
    return NULL;
}

PyDoc_STRVAR(info_doc, "info(data, /)\n--\n\n"
                       "(block_offset, block_size, unpacked_size) of the whole packed file data.");

static PyObject *info(PyObject *module, PyObject *data)
{
    (void)module;
    Py_buffer file;
    if (PyObject_GetBuffer(data, &file, PyBUF_SIMPLE) != 0)
        return NULL;
    trovik_info i;
    const int code = trovik_file_info(file.buf, (size_t)file.len, &i);
    PyBuffer_Release(&file);
    if (code != TROVIK_OK)
        return raise_info_error(code, &i);
    return Py_BuildValue("(KKK)", (unsigned long long)i.block_offset, (unsigned long long)i.block_size,
                         (unsigned long long)i.unpacked_size);
}

PyDoc_STRVAR(unpack_doc, "unpack(data, /)\n--\n\n"
                         "The unpacked bytes of the whole packed file data.");

static PyObject *unpack(PyObject *module, PyObject *data)
{
    (void)module;
    Py_buffer file;
    if (PyObject_GetBuffer(data, &file, PyBUF_SIMPLE) != 0)
        return NULL;
    PyObject *out = NULL;
    trovik_info i;
    const int code = trovik_file_info(file.buf, (size_t)file.len, &i);
    if (code != TROVIK_OK) {
        raise_info_error(code, &i);
    } else if (i.unpacked_size > trovik_unpack_bound((size_t)i.block_size)) {
        raise_data_error(&file); /* a size the block cannot reach: its fault, found without the output */
    } else if ((out = PyBytes_FromStringAndSize(NULL, (Py_ssize_t)i.unpacked_size)) != NULL) {
        size_t produced = 0;
        int r;
        Py_BEGIN_ALLOW_THREADS
        prefer_huge_pages(PyBytes_AS_STRING(out), (size_t)i.unpacked_size);
        r = trovik_unpack_file(file.buf, (size_t)file.len, PyBytes_AS_STRING(out), (size_t)i.unpacked_size, &produced);
        Py_END_ALLOW_THREADS
        if (r != TROVIK_OK) {
            Py_CLEAR(out);
            raise_data_error(&file);
        }
    }
    PyBuffer_Release(&file);
    return out;
}

PyDoc_STRVAR(unpack_into_doc, "unpack_into(data, out, /)\n--\n\n"
                              "Unpacks the whole packed file data into the writable buffer out (a bytearray, a\n"
                              "memoryview, an mmap), which holds at least its unpacked size; returns that size. On a\n"
                              "data fault out holds what was unpacked before it. Reusing out spares the allocation\n"
                              "and the page faults of a new output.");

static PyObject *unpack_into(PyObject *module, PyObject *const *args, Py_ssize_t count)
{
    (void)module;
    if (count != 2) {
        PyErr_Format(PyExc_TypeError, "unpack_into takes 2 arguments (%zd given)", count);
        return NULL;
    }
    Py_buffer file, out;
    if (PyObject_GetBuffer(args[0], &file, PyBUF_SIMPLE) != 0)
        return NULL;
    if (PyObject_GetBuffer(args[1], &out, PyBUF_WRITABLE) != 0) {
        if (PyErr_ExceptionMatches(PyExc_BufferError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "out must be a writable buffer, not %.100s", Py_TYPE(args[1])->tp_name);
        }
        PyBuffer_Release(&file);
        return NULL;
    }
    PyObject *result = NULL;
    trovik_info i;
    const int code = trovik_file_info(file.buf, (size_t)file.len, &i);
    if (code != TROVIK_OK) {
        raise_info_error(code, &i);
    } else if (i.unpacked_size > (uint64_t)out.len) {
        raise_error(TROVIK_OUTPUT_TOO_SMALL, trovik_result_text(TROVIK_OUTPUT_TOO_SMALL), Py_None);
    } else {
        size_t produced = 0;
        int r;
        Py_BEGIN_ALLOW_THREADS
        r = trovik_unpack_file(file.buf, (size_t)file.len, out.buf, (size_t)out.len, &produced);
        Py_END_ALLOW_THREADS
        if (r != TROVIK_OK)
            raise_data_error(&file);
        else
            result = PyLong_FromSize_t(produced);
    }
    PyBuffer_Release(&out);
    PyBuffer_Release(&file);
    return result;
}

/* The level as the library takes it: an int (not a bool) from 1 to 9, else ValueError. */
static int level_of(PyObject *level, int *out)
{
    if (!PyLong_Check(level) || PyBool_Check(level)) {
        PyErr_Format(PyExc_ValueError, "level must be an int from 1 to 9, not %.100s", Py_TYPE(level)->tp_name);
        return -1;
    }
    int overflow = 0;
    const long value = PyLong_AsLongAndOverflow(level, &overflow);
    if (value == -1 && PyErr_Occurred())
        return -1;
    if (overflow != 0 || value < TROVIK_FASTEST_LEVEL || value > TROVIK_BEST_LEVEL) {
        PyErr_Format(PyExc_ValueError, "level must be 1 to 9, not %R", level);
        return -1;
    }
    *out = (int)value;
    return 0;
}

/* The thread count as trovik_pack takes it: an int from 0 (one for each CPU the process may run
 * on) to 1024, else ValueError. */
static int threads_of(PyObject *threads, int *out)
{
    if (!PyLong_Check(threads) || PyBool_Check(threads)) {
        PyErr_Format(PyExc_ValueError, "threads must be an int from 0 to 1024, not %.100s", Py_TYPE(threads)->tp_name);
        return -1;
    }
    int overflow = 0;
    const long value = PyLong_AsLongAndOverflow(threads, &overflow);
    if (value == -1 && PyErr_Occurred())
        return -1;
    if (overflow != 0 || value < 0 || value > 1024) {
        PyErr_Format(PyExc_ValueError, "threads must be 0 to 1024, not %R", threads);
        return -1;
    }
    *out = (int)value;
    return 0;
}

/* What the packer's progress callback needs: it runs on the calling thread, inside the call that
 * released the GIL, so it takes the GIL back through that thread's state for the Python call. */
struct pack_progress {
    PyObject *callable; /* progress(done, total), or NULL */
    PyThreadState *saved;
    int failed; /* an exception is set: the callable raised, or a signal handler did */
};

static int report_progress(void *context, uint64_t done, uint64_t total)
{
    struct pack_progress *p = context;
    PyEval_RestoreThread(p->saved);
    /* A pending KeyboardInterrupt (or any signal handler that raises) cancels the packing too. */
    if (PyErr_CheckSignals() != 0) {
        p->failed = 1;
    } else if (p->callable != NULL) {
        PyObject *r = PyObject_CallFunction(p->callable, "KK", (unsigned long long)done, (unsigned long long)total);
        if (r == NULL)
            p->failed = 1;
        Py_XDECREF(r);
    }
    p->saved = PyEval_SaveThread();
    return p->failed;
}

/* Packs data (a buffer) into out (capacity bytes): TROVIK_OK or the result code, with a Python
 * exception set when the progress callable raised (and the result is TROVIK_CANCELLED). */
static int pack_into(const Py_buffer *data, int level, int threads, const Py_buffer *tmpl, PyObject *progress,
                     void *out, size_t capacity, size_t *written)
{
    trovik_pack_params params = TROVIK_PACK_PARAMS_INIT;
    params.level = level;
    params.threads = threads;
    params.template_file = tmpl->buf;
    params.template_size = (size_t)tmpl->len;
    struct pack_progress p = {progress != Py_None ? progress : NULL, NULL, 0};
    params.progress = report_progress;
    params.context = &p;
    p.saved = PyEval_SaveThread();
    const int r = trovik_pack(data->buf, (size_t)data->len, &params, out, capacity, written);
    PyEval_RestoreThread(p.saved);
    return r;
}

/* Raises for a failed pack_into (when its callable has not already set an exception). */
static PyObject *raise_pack_error(int r)
{
    if (PyErr_Occurred())
        return NULL;
    if (r == TROVIK_OUT_OF_MEMORY)
        return PyErr_NoMemory();
    return raise_error(r, trovik_result_text(r), Py_None);
}

/* The arguments that pack and pack_to_file share: the level, the threads and the progress
 * callable, checked; the template as a buffer (tmpl->obj is NULL without one). */
static int pack_options(PyObject *level_object, PyObject *threads_object, PyObject *template_object,
                        PyObject *progress, int *level, int *threads, Py_buffer *tmpl)
{
    *level = TROVIK_DEFAULT_LEVEL;
    *threads = 1;
    memset(tmpl, 0, sizeof *tmpl);
    if ((level_object != NULL && level_of(level_object, level) != 0) ||
        (threads_object != NULL && threads_of(threads_object, threads) != 0))
        return -1;
    if (progress != Py_None && !PyCallable_Check(progress)) {
        PyErr_Format(PyExc_TypeError, "progress must be callable or None, not %.100s", Py_TYPE(progress)->tp_name);
        return -1;
    }
    if (template_object != Py_None && PyObject_GetBuffer(template_object, tmpl, PyBUF_SIMPLE) != 0)
        return -1;
    return 0;
}

PyDoc_STRVAR(pack_doc, "pack(data, level=6, template=None, *, threads=1, progress=None)\n--\n\n"
                       "A whole packed file holding data, at a level from 1 (fastest) to 9 (smallest); laid out\n"
                       "like the packed file template (its leading bytes, block offset and trailer) when one is\n"
                       "given. threads packs on that many threads (0: one for each CPU); the bytes are the same\n"
                       "for every count. progress(done, total) is called on the calling thread after each\n"
                       "segment; an exception from it (or a KeyboardInterrupt) cancels the packing and propagates.");

static PyObject *pack(PyObject *module, PyObject *args, PyObject *kwargs)
{
    (void)module;
    static char *keywords[] = {"data", "level", "template", "threads", "progress", NULL};
    PyObject *data_object, *level_object = NULL, *template_object = Py_None, *threads_object = NULL, *progress = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OO$OO:pack", keywords, &data_object, &level_object,
                                     &template_object, &threads_object, &progress))
        return NULL;
    Py_buffer data, tmpl;
    int level, threads;
    if (PyObject_GetBuffer(data_object, &data, PyBUF_SIMPLE) != 0)
        return NULL;
    if (pack_options(level_object, threads_object, template_object, progress, &level, &threads, &tmpl) != 0) {
        PyBuffer_Release(&data);
        return NULL;
    }
    PyObject *out = NULL;
    const size_t capacity = trovik_pack_file_bound((size_t)data.len, (size_t)tmpl.len);
    if ((uint64_t)data.len > TROVIK_LARGEST_SIZE || capacity > PY_SSIZE_T_MAX) { /* refused before the output */
        raise_error(TROVIK_INPUT_TOO_LARGE, trovik_result_text(TROVIK_INPUT_TOO_LARGE), Py_None);
    } else if ((out = PyBytes_FromStringAndSize(NULL, (Py_ssize_t)capacity)) != NULL) {
        size_t written = 0;
        const int r = pack_into(&data, level, threads, &tmpl, progress, PyBytes_AS_STRING(out), capacity, &written);
        if (r != TROVIK_OK) {
            Py_CLEAR(out);
            raise_pack_error(r);
        } else if (_PyBytes_Resize(&out, (Py_ssize_t)written) != 0) {
            out = NULL;
        }
    }
    if (tmpl.obj != NULL)
        PyBuffer_Release(&tmpl);
    PyBuffer_Release(&data);
    return out;
}

PyDoc_STRVAR(check_doc, "check(data, /)\n--\n\n"
                        "(block_offset, block_size, unpacked_size) of the whole packed file data once every\n"
                        "token of it is checked, without unpacking it; raises trovik.Error as unpack would.");

static PyObject *check(PyObject *module, PyObject *data)
{
    (void)module;
    Py_buffer file;
    if (PyObject_GetBuffer(data, &file, PyBUF_SIMPLE) != 0)
        return NULL;
    PyObject *result = NULL;
    trovik_info i;
    const int code = trovik_file_info(file.buf, (size_t)file.len, &i);
    if (code != TROVIK_OK) {
        raise_info_error(code, &i);
    } else {
        int r;
        Py_BEGIN_ALLOW_THREADS
        r = trovik_check_file(file.buf, (size_t)file.len, NULL);
        Py_END_ALLOW_THREADS
        if (r != TROVIK_OK)
            raise_data_error(&file);
        else
            result = Py_BuildValue("(KKK)", (unsigned long long)i.block_offset, (unsigned long long)i.block_size,
                                   (unsigned long long)i.unpacked_size);
    }
    PyBuffer_Release(&file);
    return result;
}

PyDoc_STRVAR(unpack_bound_doc, "unpack_bound(block_size, /)\n--\n\n"
                               "The most bytes a packed block of block_size bytes (header and trailer included) can\n"
                               "unpack to: a file that claims more is at fault whatever its data.");

static PyObject *unpack_bound_py(PyObject *module, PyObject *size)
{
    (void)module;
    const unsigned long long n = PyLong_AsUnsignedLongLong(size);
    if (n == (unsigned long long)-1 && PyErr_Occurred())
        return NULL;
    return PyLong_FromUnsignedLongLong(trovik_unpack_bound((size_t)n));
}

PyDoc_STRVAR(block_offset_doc, "block_offset(file_size, trailer, /)\n--\n\n"
                               "Where the block of a packed file of file_size bytes lies, from its 64-byte trailer\n"
                               "(its last bytes; fewer when the file is shorter); raises trovik.Error as info would.");

static PyObject *block_offset_py(PyObject *module, PyObject *const *args, Py_ssize_t count)
{
    (void)module;
    if (count != 2) {
        PyErr_Format(PyExc_TypeError, "block_offset takes 2 arguments (%zd given)", count);
        return NULL;
    }
    const unsigned long long file_size = PyLong_AsUnsignedLongLong(args[0]);
    if (file_size == (unsigned long long)-1 && PyErr_Occurred())
        return NULL;
    Py_buffer trailer;
    if (PyObject_GetBuffer(args[1], &trailer, PyBUF_SIMPLE) != 0)
        return NULL;
    trovik_info i = {0};
    int code = TROVIK_FILE_TOO_SHORT;
    if (trailer.len == TROVIK_TRAILER_SIZE) {
        i.block_offset = trovik_block_offset(trailer.buf);
        code = trovik_check_layout(file_size, i.block_offset);
    }
    PyBuffer_Release(&trailer);
    if (code != TROVIK_OK)
        return raise_info_error(code, &i);
    return PyLong_FromUnsignedLongLong(i.block_offset);
}

/* ---- packing a file into a file ------------------------------------------------------------ */

/* Where the packed bytes go: the file on fd, written as the stream hands them out. */
struct file_sink {
    int fd;
    int error; /* errno of a failed write */
};

static int write_to_file(void *context, const void *bytes, size_t size)
{
    struct file_sink *sink = context;
    const char *at = bytes;
    while (size > 0) {
        const ssize_t n = write(sink->fd, at, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            sink->error = errno;
            return 1;
        }
        at += n, size -= (size_t)n;
    }
    return 0;
}

PyDoc_STRVAR(pack_fd_doc, "pack_fd(src_fd, dst_fd, level=6, *, threads=1, src_name=None, dst_name=None)\n--\n\n"
                          "Packs what src_fd reads to its end into the empty file open for writing on dst_fd,\n"
                          "which must be able to seek: the input is read in pieces of 1 MiB and the packed\n"
                          "bytes written as the segments are done, then the block's size written over its\n"
                          "header, so memory is bounded whatever the sizes. Raises trovik.Error or OSError\n"
                          "(naming src_name for a read error, dst_name for a write error).");

static PyObject *pack_fd(PyObject *module, PyObject *args, PyObject *kwargs)
{
    (void)module;
    static char *keywords[] = {"src_fd", "dst_fd", "level", "threads", "src_name", "dst_name", NULL};
    int src, dst;
    PyObject *level_object = NULL, *threads_object = NULL, *src_name = NULL, *dst_name = NULL;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "ii|O$OOO:pack_fd", keywords, &src, &dst, &level_object,
                                     &threads_object, &src_name, &dst_name))
        return NULL;
    trovik_pack_params params = TROVIK_PACK_PARAMS_INIT;
    Py_buffer no_template;
    if (pack_options(level_object, threads_object, Py_None, Py_None, &params.level, &params.threads, &no_template) != 0)
        return NULL;
    enum { piece_size = 1 << 20 };
    char *piece = PyMem_RawMalloc(piece_size);
    if (piece == NULL)
        return PyErr_NoMemory();
    /* The size is not asked of src (a pipe has none, a file may change): its header is written last. */
    struct file_sink sink = {dst, 0};
    struct pack_progress p = {NULL, NULL, 0};
    params.progress = report_progress; /* for KeyboardInterrupt */
    params.context = &p;
    trovik_pack_stream *stream = NULL;
    int read_error = 0;
    p.saved = PyEval_SaveThread();
    int r = trovik_pack_stream_create(&params, TROVIK_SIZE_UNKNOWN, write_to_file, &sink, &stream);
    while (r == TROVIK_OK) {
        const ssize_t n = read(src, piece, piece_size);
        if (n < 0 && errno == EINTR) {
            /* A signal while the read waits (a FIFO that sends nothing): its handler runs now, and
             * a KeyboardInterrupt stops the packing here rather than after input that may never come. */
            PyEval_RestoreThread(p.saved);
            const int raised = PyErr_CheckSignals();
            p.saved = PyEval_SaveThread();
            if (raised != 0)
                r = TROVIK_CANCELLED;
            continue;
        }
        if (n <= 0) {
            read_error = n < 0 ? errno : 0;
            break;
        }
        r = trovik_pack_stream_write(stream, piece, (size_t)n);
    }
    uint64_t header_offset = 0;
    uint8_t header[4];
    if (r == TROVIK_OK && read_error == 0 &&
        (r = trovik_pack_stream_finish(stream, NULL, &header_offset, header)) == TROVIK_OK) {
        errno = 0;
        if (pwrite(dst, header, sizeof header, (off_t)header_offset) != (ssize_t)sizeof header)
            sink.error = errno != 0 ? errno : EIO;
    }
    trovik_pack_stream_free(stream);
    PyEval_RestoreThread(p.saved);
    PyMem_RawFree(piece);
    if (PyErr_Occurred())
        return NULL; /* a KeyboardInterrupt, which cancelled the stream */
    if (read_error != 0 || sink.error != 0) {
        /* The error names the file it is about: a read error src, a write error dst. */
        errno = read_error != 0 ? read_error : sink.error;
        return PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, read_error != 0 ? src_name : dst_name);
    }
    if (r != TROVIK_OK)
        return raise_pack_error(r);
    Py_RETURN_NONE;
}

/* ---- a block decoded as it is read --------------------------------------------------------- */

/* The output is decoded into a window: the last TROVIK_HISTORY_SIZE bytes produced, then a chunk
 * that the reads empty. Memory is this window whatever the file's size, and the index below once
 * a seek has asked for it. */
enum { chunk_size = 1 << 20, window_size = TROVIK_HISTORY_SIZE + chunk_size };

/* The index that makes a seek cheap: the decoder as it stood close below each multiple of
 * mark_spacing output bytes (within TROVIK_LONGEST_COPY of it), with the block bytes taken so far
 * and the history its next copies may reach into. The decoder is plain data, streamed blocks
 * hold no pointer, so a copy of it and of that history decodes on as the original would. A seek
 * restarts from the mark at or below its target and decodes at most mark_spacing bytes. */
enum { mark_spacing = 1 << 20 };

typedef struct {
    trovik_decoder d;
    uint64_t fed; /* bytes of the block taken up to here */
    int result;
    unsigned char history[TROVIK_HISTORY_SIZE]; /* the last min(d.produced, its size) bytes, at its end */
} mark;

typedef struct {
    PyObject_HEAD
    trovik_decoder d;
    uint64_t block_offset; /* where the block lies in its file, for the byte at fault */
    uint64_t fed;          /* bytes of the block taken: where the next piece starts */
    unsigned char *window;
    size_t filled; /* bytes of the chunk decoded */
    size_t taken;  /* of those, the bytes handed out */
    int result;    /* the last result of trovik_decode_stream */
    int busy;      /* a call is decoding with the GIL released: no other call may touch the state */
    int indexing;  /* marks are kept as the decoding passes them */
    mark **marks;  /* marks[k]: the mark below k * mark_spacing, or NULL */
    size_t mark_count;
} stream_decoder;

/* Refuses a call on a decoder that another thread is decoding with (the GIL is released then):
 * the two would move the same window and decoder state at once. */
static int stream_decoder_idle(const stream_decoder *self)
{
    if (!self->busy)
        return 1;
    PyErr_SetString(PyExc_RuntimeError, "the decoder is in use by another thread");
    return 0;
}

static void free_marks(stream_decoder *self)
{
    for (size_t k = 0; k < self->mark_count; ++k)
        PyMem_RawFree(self->marks[k]);
    PyMem_RawFree(self->marks);
    self->marks = NULL;
    self->mark_count = 0;
}

/* Keeps the decoder as it stands as mark k, unless there is one. The index only saves decoding:
 * where its memory cannot be had, the mark is left out. */
static void keep_mark(stream_decoder *self, size_t k)
{
    if (k >= self->mark_count) {
        const size_t count = k + 1 > 2 * self->mark_count ? k + 1 : 2 * self->mark_count;
        mark **grown = PyMem_RawRealloc(self->marks, count * sizeof *grown);
        if (grown == NULL)
            return;
        memset(grown + self->mark_count, 0, (count - self->mark_count) * sizeof *grown);
        self->marks = grown;
        self->mark_count = count;
    }
    if (self->marks[k] != NULL || (self->marks[k] = PyMem_RawMalloc(sizeof(mark))) == NULL)
        return;
    mark *m = self->marks[k];
    m->d = self->d;
    m->fed = self->fed;
    m->result = self->result;
    /* The min(produced, TROVIK_HISTORY_SIZE) bytes before chunk + filled are the last produced. */
    const size_t h = self->d.produced < TROVIK_HISTORY_SIZE ? (size_t)self->d.produced : TROVIK_HISTORY_SIZE;
    memcpy(m->history + TROVIK_HISTORY_SIZE - h, self->window + TROVIK_HISTORY_SIZE + self->filled - h, h);
}

static PyObject *raise_stream_error(const stream_decoder *self);

/* StreamDecoder(block_offset, head, last): head is the block's first bytes (its 4-byte header,
 * or fewer when the block is shorter), decoded here so that a header at fault raises at once. */
static int stream_decoder_init(stream_decoder *self, PyObject *args, PyObject *kwargs)
{
    static char *keywords[] = {"block_offset", "head", "last", NULL};
    unsigned long long offset = 0;
    Py_buffer head;
    int last = 0;
    if (!stream_decoder_idle(self))
        return -1;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "Ky*p:StreamDecoder", keywords, &offset, &head, &last))
        return -1;
    if (self->window == NULL && (self->window = PyMem_RawMalloc(window_size)) == NULL) {
        PyBuffer_Release(&head);
        PyErr_NoMemory();
        return -1;
    }
    free_marks(self);
    self->indexing = 0;
    trovik_stream_begin(&self->d);
    self->block_offset = offset;
    self->filled = self->taken = 0;
    size_t used = 0;
    self->result = trovik_decode_stream(&self->d, head.buf, (size_t)head.len, last, &used,
                                        self->window + TROVIK_HISTORY_SIZE, chunk_size, &self->filled);
    self->fed = used;
    PyBuffer_Release(&head);
    if (self->result < 0) {
        raise_stream_error(self);
        return -1;
    }
    keep_mark(self, 0); /* the start, which every seek back can return to */
    return 0;
}

static void stream_decoder_dealloc(stream_decoder *self)
{
    free_marks(self);
    PyMem_RawFree(self->window);
    Py_TYPE(self)->tp_free((PyObject *)self);
}

/* The decoder's data fault as trovik.Error, with the byte at fault in the file. */
static PyObject *raise_stream_error(const stream_decoder *self)
{
    const int code = self->result;
    if (code == TROVIK_SIZE_TOO_LARGE) {
        char text[64];
        PyOS_snprintf(text, sizeof text, "unpacked size %lu is too large", (unsigned long)self->d.unpacked_size);
        return raise_error(code, text, Py_None);
    }
    if (code != TROVIK_DATA_ENDS && code != TROVIK_COPY_BEFORE_START)
        return raise_error(code, trovik_result_text(code), Py_None);
    const unsigned long long at = self->block_offset + self->d.consumed;
    char text[128];
    PyOS_snprintf(text, sizeof text, "%s at byte %llu", trovik_result_text(code), at);
    PyObject *offset = PyLong_FromUnsignedLongLong(at);
    if (offset == NULL)
        return NULL;
    raise_error(code, text, offset);
    Py_DECREF(offset);
    return NULL;
}

PyDoc_STRVAR(decode_into_doc, "decode_into(piece, last, out, /)\n--\n\n"
                              "Hands out decoded bytes into the writable buffer out, decoding the next bytes of\n"
                              "the block from piece (last: the block ends with it) when none are left over;\n"
                              "out may be a count instead, of bytes to pass over without storing them.\n"
                              "Returns (stored, used, done): the bytes stored in out (or passed over), the bytes\n"
                              "of piece taken, and whether every byte of the block is out. A data fault raises\n"
                              "trovik.Error once the bytes before it are out.");

static PyObject *decode_into(stream_decoder *self, PyObject *const *args, Py_ssize_t count)
{
    if (count != 3) {
        PyErr_Format(PyExc_TypeError, "decode_into takes 3 arguments (%zd given)", count);
        return NULL;
    }
    if (!stream_decoder_idle(self))
        return NULL;
    const int last = PyObject_IsTrue(args[1]);
    if (last < 0)
        return NULL;
    Py_buffer piece, out = {0};
    Py_ssize_t wanted;
    if (PyLong_Check(args[2])) {
        if ((wanted = PyLong_AsSsize_t(args[2])) < 0) {
            if (!PyErr_Occurred())
                PyErr_SetString(PyExc_ValueError, "a negative count");
            return NULL;
        }
    } else if (PyObject_GetBuffer(args[2], &out, PyBUF_WRITABLE) != 0) {
        return NULL;
    } else {
        wanted = out.len;
    }
    if (PyObject_GetBuffer(args[0], &piece, PyBUF_SIMPLE) != 0) {
        if (out.obj != NULL)
            PyBuffer_Release(&out);
        return NULL;
    }
    size_t used = 0;
    if (self->taken == self->filled && self->result == TROVIK_OK && wanted > 0) {
        unsigned char *const chunk = self->window + TROVIK_HISTORY_SIZE;
        /* A chunk too full for the longest copy starts again behind the history the next copies
         * may reach into. filled >= chunk_size - TROVIK_LONGEST_COPY > TROVIK_HISTORY_SIZE here. */
        if (chunk_size - self->filled < TROVIK_LONGEST_COPY) {
            memmove(self->window, chunk + self->filled - TROVIK_HISTORY_SIZE, TROVIK_HISTORY_SIZE);
            self->filled = self->taken = 0;
        }
        size_t room = chunk_size - self->filled;
        if (self->indexing) {
            /* Decoding stops at the next multiple of mark_spacing, to keep the mark below it. */
            const uint64_t produced = self->d.produced;
            uint64_t next = (produced / mark_spacing + 1) * mark_spacing;
            if (produced % mark_spacing == 0) {
                keep_mark(self, (size_t)(produced / mark_spacing));
            } else if (next - produced <= TROVIK_LONGEST_COPY) {
                keep_mark(self, (size_t)(next / mark_spacing));
                next += mark_spacing;
            }
            if (next - produced < room)
                room = (size_t)(next - produced);
        }
        size_t written = 0;
        self->busy = 1;
        Py_BEGIN_ALLOW_THREADS
        self->result = trovik_decode_stream(&self->d, piece.buf, (size_t)piece.len, last, &used, chunk + self->filled,
                                            room, &written);
        Py_END_ALLOW_THREADS
        self->busy = 0;
        self->filled += written;
        self->fed += used;
    }
    const size_t stored = self->filled - self->taken < (size_t)wanted ? self->filled - self->taken : (size_t)wanted;
    if (out.obj != NULL) {
        memcpy(out.buf, self->window + TROVIK_HISTORY_SIZE + self->taken, stored);
        PyBuffer_Release(&out);
    }
    self->taken += stored;
    PyBuffer_Release(&piece);
    if (stored == 0 && self->result < 0)
        return raise_stream_error(self);
    const int done = self->result == TROVIK_STREAM_END && self->taken == self->filled;
    return Py_BuildValue("(nnO)", (Py_ssize_t)stored, (Py_ssize_t)used, done ? Py_True : Py_False);
}

PyDoc_STRVAR(rewind_doc, "rewind(target, /)\n--\n\n"
                         "Prepares a seek to output byte target: when target lies behind the position, or a\n"
                         "mark at or below it lies beyond what is decoded, the decoder goes back to that\n"
                         "mark and the result is the bytes of the block taken there (the next piece starts\n"
                         "there); else None, and the caller passes over the bytes up to target. Either way\n"
                         "at most about 1 MiB is decoded to reach target once the index holds its part of\n"
                         "the file. From the first call on, the decoding keeps marks.");

static PyObject *rewind_to(stream_decoder *self, PyObject *target_object)
{
    if (!stream_decoder_idle(self))
        return NULL;
    const unsigned long long target = PyLong_AsUnsignedLongLong(target_object);
    if (target == (unsigned long long)-1 && PyErr_Occurred())
        return NULL;
    self->indexing = 1;
    const uint64_t position = self->d.produced - (self->filled - self->taken);
    const mark *best = NULL;
    if (self->mark_count > 0) {
        size_t k = target / mark_spacing < self->mark_count ? (size_t)(target / mark_spacing) : self->mark_count - 1;
        for (;; --k) {
            if (self->marks[k] != NULL && self->marks[k]->d.produced <= target) {
                best = self->marks[k];
                break;
            }
            if (k == 0)
                break;
        }
    }
    if (target >= position && (best == NULL || best->d.produced <= self->d.produced))
        Py_RETURN_NONE;
    if (best == NULL)
        return PyErr_NoMemory(); /* the start's mark could not be kept */
    self->d = best->d;
    self->fed = best->fed;
    self->result = best->result;
    const size_t h = self->d.produced < TROVIK_HISTORY_SIZE ? (size_t)self->d.produced : TROVIK_HISTORY_SIZE;
    memcpy(self->window + TROVIK_HISTORY_SIZE - h, best->history + TROVIK_HISTORY_SIZE - h, h);
    self->filled = self->taken = 0;
    return PyLong_FromUnsignedLongLong(self->fed);
}

static PyObject *stream_decoder_unpacked_size(stream_decoder *self, void *closure)
{
    (void)closure;
    return PyLong_FromUnsignedLong(self->d.unpacked_size);
}

static PyObject *stream_decoder_position(stream_decoder *self, void *closure)
{
    (void)closure;
    return PyLong_FromUnsignedLongLong(self->d.produced - (self->filled - self->taken));
}

static PyObject *stream_decoder_marks(stream_decoder *self, void *closure)
{
    (void)closure;
    size_t kept = 0;
    for (size_t k = 0; k < self->mark_count; ++k)
        kept += self->marks[k] != NULL;
    return PyLong_FromSize_t(kept);
}

static PyMethodDef stream_decoder_methods[] = {
    {"decode_into", (PyCFunction)(void (*)(void))decode_into, METH_FASTCALL, decode_into_doc},
    {"rewind", (PyCFunction)rewind_to, METH_O, rewind_doc},
    {NULL, NULL, 0, NULL},
};

static PyGetSetDef stream_decoder_members[] = {
    {"unpacked_size", (getter)stream_decoder_unpacked_size, NULL, "What the block's header says.", NULL},
    {"position", (getter)stream_decoder_position, NULL, "The output bytes handed out (or passed over).", NULL},
    {"marks", (getter)stream_decoder_marks, NULL, "The marks the index holds.", NULL},
    {NULL, NULL, NULL, NULL, NULL},
};

static PyTypeObject stream_decoder_type = {
    PyVarObject_HEAD_INIT(NULL, 0).tp_name = "trovik._trovik.StreamDecoder",
    .tp_basicsize = sizeof(stream_decoder),
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_doc = PyDoc_STR("StreamDecoder(block_offset, head, last)\n--\n\n"
                        "One packed block decoded as its bytes come, in a window of 1 MiB and 16 KiB.\n"
                        "block_offset (where the block lies in its file) places the byte at fault; head\n"
                        "is the block's first 4 bytes (all of it when shorter, with last true)."),
    .tp_new = PyType_GenericNew,
    .tp_init = (initproc)stream_decoder_init,
    .tp_dealloc = (destructor)stream_decoder_dealloc,
    .tp_methods = stream_decoder_methods,
    .tp_getset = stream_decoder_members,
};

static PyMethodDef methods[] = {
    {"info", info, METH_O, info_doc},
    {"unpack", unpack, METH_O, unpack_doc},
    {"unpack_into", (PyCFunction)(void (*)(void))unpack_into, METH_FASTCALL, unpack_into_doc},
    {"pack", (PyCFunction)(void (*)(void))pack, METH_VARARGS | METH_KEYWORDS, pack_doc},
    {"unpack_bound", unpack_bound_py, METH_O, unpack_bound_doc},
    {"check", check, METH_O, check_doc},
    {"pack_fd", (PyCFunction)(void (*)(void))pack_fd, METH_VARARGS | METH_KEYWORDS, pack_fd_doc},
    {"block_offset", (PyCFunction)(void (*)(void))block_offset_py, METH_FASTCALL, block_offset_doc},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "trovik._trovik", "libtrovik's calls; use them through the trovik package.",
    -1, methods, NULL, NULL, NULL, NULL,
};

/* trovik.Code, made here from code_names: enum.IntEnum("Code", [(name, value), ...]). */
static PyObject *make_code_type(void)
{
    PyObject *members = PyList_New(0), *enum_module = PyImport_ImportModule("enum"), *result = NULL;
    for (size_t i = 0; members != NULL && i < sizeof code_names / sizeof code_names[0]; ++i) {
        PyObject *pair = Py_BuildValue("(si)", code_names[i].name, code_names[i].value);
        if (pair == NULL || PyList_Append(members, pair) != 0)
            Py_CLEAR(members);
        Py_XDECREF(pair);
    }
    if (members != NULL && enum_module != NULL) {
        PyObject *int_enum = PyObject_GetAttrString(enum_module, "IntEnum");
        PyObject *kw = Py_BuildValue("{ssss}", "module", "trovik", "qualname", "Code");
        if (int_enum != NULL && kw != NULL) {
            PyObject *call_args = Py_BuildValue("(sO)", "Code", members);
            if (call_args != NULL)
                result = PyObject_Call(int_enum, call_args, kw);
            Py_XDECREF(call_args);
        }
        Py_XDECREF(kw);
        Py_XDECREF(int_enum);
    }
    Py_XDECREF(enum_module);
    Py_XDECREF(members);
    return result;
}

PyMODINIT_FUNC PyInit__trovik(void)
{
    if (PyType_Ready(&stream_decoder_type) != 0)
        return NULL;
    PyObject *m = PyModule_Create(&module_def);
    if (m == NULL)
        return NULL;
    trovik_error = PyErr_NewExceptionWithDoc(
        "trovik.Error",
        "A packed file, or a call, that libtrovik refuses: an OSError, as a bad file is in gzip, bz2 and\n"
        "lzma. str(e) is trovik's message; code is the library's result code as a trovik.Code, offset\n"
        "the byte at fault where the message names one (else None).",
        PyExc_OSError, NULL);
    PyObject *truncated_bases = trovik_error != NULL ? PyTuple_Pack(2, trovik_error, PyExc_EOFError) : NULL;
    truncated_error = truncated_bases != NULL
                          ? PyErr_NewExceptionWithDoc("trovik.TruncatedError",
                                                      "A packed file that ends too soon for what it says it holds "
                                                      "(FILE_TOO_SHORT,\nBLOCK_TOO_SHORT, DATA_ENDS): a trovik.Error "
                                                      "and an EOFError, as a cut gzip file is.",
                                                      truncated_bases, NULL)
                          : NULL;
    Py_XDECREF(truncated_bases);
    code_type = make_code_type();
    if (trovik_error == NULL || truncated_error == NULL || code_type == NULL ||
        PyModule_AddObjectRef(m, "Error", trovik_error) != 0 ||
        PyModule_AddObjectRef(m, "TruncatedError", truncated_error) != 0 ||
        PyModule_AddObjectRef(m, "Code", code_type) != 0 ||
        PyModule_AddObjectRef(m, "StreamDecoder", (PyObject *)&stream_decoder_type) != 0 ||
        PyModule_AddStringConstant(m, "version", trovik_version_string()) != 0 ||
        PyModule_AddIntConstant(m, "version_number", (long)trovik_version_number()) != 0) {
        Py_DECREF(m);
        return NULL;
    }
    return m;
}
