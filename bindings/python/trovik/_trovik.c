/* SPDX-License-Identifier: MIT */
/* trovik._trovik: libtrovik's whole-file calls on Python's buffer protocol. The results are
 * bytes objects that the library fills in place (no zeroing, no copy), and every call into the
 * library runs with the GIL released, so threads pack and unpack at once. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <trovik/trovik.h>

#include <stdint.h>
#ifdef __linux__
#include <sys/mman.h>
#endif

static PyObject *trovik_error; /* trovik.Error */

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

/* Raises trovik.Error(message) with its code and offset (None where there is none). */
static PyObject *raise_error(int code, const char *message, PyObject *offset)
{
    PyObject *e = PyObject_CallFunction(trovik_error, "s", message);
    if (e != NULL) {
        PyObject *c = PyLong_FromLong(code);
        if (c != NULL && PyObject_SetAttrString(e, "code", c) == 0 && PyObject_SetAttrString(e, "offset", offset) == 0)
            PyErr_SetObject(trovik_error, e);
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

PyDoc_STRVAR(pack_doc, "pack(data, level=6, template=None)\n--\n\n"
                       "A whole packed file holding data, at a level from 1 (fastest) to 9 (smallest); laid out\n"
                       "like the packed file template (its leading bytes, block offset and trailer) when one is given.");

static PyObject *pack(PyObject *module, PyObject *args, PyObject *kwargs)
{
    (void)module;
    static char *keywords[] = {"data", "level", "template", NULL};
    PyObject *data_object, *level_object = NULL, *template_object = Py_None;
    int level = TROVIK_DEFAULT_LEVEL;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OO:pack", keywords, &data_object, &level_object, &template_object))
        return NULL;
    Py_buffer data, tmpl = {0};
    if (PyObject_GetBuffer(data_object, &data, PyBUF_SIMPLE) != 0)
        return NULL;
    PyObject *out = NULL;
    if ((level_object != NULL && level_of(level_object, &level) != 0) ||
        (template_object != Py_None && PyObject_GetBuffer(template_object, &tmpl, PyBUF_SIMPLE) != 0)) {
        PyBuffer_Release(&data);
        return NULL;
    }
    const size_t capacity = trovik_pack_file_bound((size_t)data.len, (size_t)tmpl.len);
    if ((uint64_t)data.len > TROVIK_LARGEST_SIZE || capacity > PY_SSIZE_T_MAX) { /* refused before the output */
        raise_error(TROVIK_INPUT_TOO_LARGE, trovik_result_text(TROVIK_INPUT_TOO_LARGE), Py_None);
    } else if ((out = PyBytes_FromStringAndSize(NULL, (Py_ssize_t)capacity)) != NULL) {
        size_t written = 0;
        int r;
        Py_BEGIN_ALLOW_THREADS
        r = trovik_pack_file(data.buf, (size_t)data.len, level, tmpl.buf, (size_t)tmpl.len, PyBytes_AS_STRING(out),
                             capacity, &written);
        Py_END_ALLOW_THREADS
        if (r != TROVIK_OK) {
            Py_CLEAR(out);
            if (r == TROVIK_OUT_OF_MEMORY)
                PyErr_NoMemory();
            else
                raise_error(r, trovik_result_text(r), Py_None);
        } else if (_PyBytes_Resize(&out, (Py_ssize_t)written) != 0) {
            out = NULL;
        }
    }
    if (template_object != Py_None)
        PyBuffer_Release(&tmpl);
    PyBuffer_Release(&data);
    return out;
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

static PyMethodDef methods[] = {
    {"info", info, METH_O, info_doc},
    {"unpack", unpack, METH_O, unpack_doc},
    {"unpack_into", (PyCFunction)(void (*)(void))unpack_into, METH_FASTCALL, unpack_into_doc},
    {"pack", (PyCFunction)(void (*)(void))pack, METH_VARARGS | METH_KEYWORDS, pack_doc},
    {"unpack_bound", unpack_bound_py, METH_O, unpack_bound_doc},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "trovik._trovik", "libtrovik's whole-file calls; use them through the trovik package.",
    -1, methods, NULL, NULL, NULL, NULL,
};

PyMODINIT_FUNC PyInit__trovik(void)
{
    PyObject *m = PyModule_Create(&module_def);
    if (m == NULL)
        return NULL;
    trovik_error = PyErr_NewExceptionWithDoc(
        "trovik.Error",
        "A packed file, or a call, that libtrovik refuses. str(e) is trovik's message; code is the\n"
        "library's result code, offset the byte at fault where the message names one (else None).",
        NULL, NULL);
    if (trovik_error == NULL || PyModule_AddObjectRef(m, "Error", trovik_error) != 0 ||
        PyModule_AddStringConstant(m, "version", trovik_version_string()) != 0 ||
        PyModule_AddIntConstant(m, "version_number", (long)trovik_version_number()) != 0) {
        Py_DECREF(m);
        return NULL;
    }
    return m;
}
