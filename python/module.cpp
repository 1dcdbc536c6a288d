// The Python module: the content layer and the archive library as Python objects. Only the
// libraries' public headers; every failure becomes a quillmoor.Error subclass with the library's
// text and its causes.
#include "module.h"

#include <cerrno>
#include <string>
#include <string_view>
#include <utility>

#include "quillmoor_dat/version.h"

namespace quillmoor::python {

namespace {

using content::ChainError;
using dat::DatError;

// The exception classes, made once at import; module state that lives as long as the interpreter.
PyObject* g_error = nullptr;
PyObject* g_missing = nullptr;
PyObject* g_missing_file = nullptr;
PyObject* g_format = nullptr;

// An error text as str: it may quote bytes that are not UTF-8 (a label, a path), which show as
// U+FFFD, as in a path's display text, rather than fail the raise.
py::str error_text(std::string_view text) {
  PyObject* s = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
  if (s == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(s);
}

void translate(const RaisedError& e) {
  PyObject* type = e.kind == ErrorClass::Missing       ? g_missing
                   : e.kind == ErrorClass::MissingFile ? g_missing_file
                   : e.kind == ErrorClass::Format      ? g_format
                                                       : g_error;
  // str() is the report the tools print, without its "Error: " and final newline; the parts stay
  // apart in .message and .causes.
  std::string text = content::format_error_report(e.chain);
  text = text.substr(std::string_view("Error: ").size(), text.size() - 8);
  py::object exc = py::reinterpret_borrow<py::object>(type)(error_text(text));
  exc.attr("message") = error_text(e.chain.message());
  py::list causes(0);
  for (const auto& cause : e.chain.causes()) causes.append(error_text(cause));
  exc.attr("causes") = causes;
  // errno alone, not filename too: OSError's str() would then be "[Errno 2] ...", not the report.
  if (e.kind == ErrorClass::MissingFile) exc.attr("errno") = ENOENT;
  PyErr_SetObject(type, exc.ptr());
}

void bind_errors(py::module_& m) {
  g_error = PyErr_NewExceptionWithDoc(
      "quillmoor.Error",
      "A failure of the quillmoor libraries; str() is the message and its causes, outermost first.",
      nullptr, nullptr);
  py::tuple missing_bases = py::make_tuple(py::handle(g_error), py::handle(PyExc_LookupError));
  g_missing = PyErr_NewExceptionWithDoc("quillmoor.MissingAssetError",
                                        "No mounted source, or not the archive, has the asset.",
                                        missing_bases.ptr(), nullptr);
  // Also a FileNotFoundError, which is what Python code catches for a file that is not there.
  py::tuple missing_file_bases =
      py::make_tuple(py::handle(g_error), py::handle(PyExc_FileNotFoundError));
  g_missing_file = PyErr_NewExceptionWithDoc("quillmoor.MissingFileError",
                                             "The file or folder named is not there.",
                                             missing_file_bases.ptr(), nullptr);
  py::tuple format_bases = py::make_tuple(py::handle(g_error), py::handle(PyExc_ValueError));
  g_format = PyErr_NewExceptionWithDoc(
      "quillmoor.FormatError",
      "Bytes that are not a sound archive or table, or a value that does not fit its field.",
      format_bases.ptr(), nullptr);
  if (g_error == nullptr || g_missing == nullptr || g_missing_file == nullptr ||
      g_format == nullptr)
    throw py::error_already_set();
  m.add_object("Error", py::handle(g_error));
  m.add_object("MissingAssetError", py::handle(g_missing));
  m.add_object("MissingFileError", py::handle(g_missing_file));
  m.add_object("FormatError", py::handle(g_format));
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const RaisedError& e) {
      translate(e);
    }
  });
}

}  // namespace

[[noreturn]] void raise(ErrorClass kind, ChainError chain) {
  throw RaisedError{kind, std::move(chain)};
}

ErrorClass class_of(const DatError& error) {
  if (error.is<DatError::NotFound>()) return ErrorClass::Missing;
  const auto* io = error.get_if<DatError::Io>();
  const auto* path = error.get_if<DatError::PathError>();
  const auto code = io ? io->error.os_code() : path ? path->source.os_code() : std::nullopt;
  if (code == ENOENT) return ErrorClass::MissingFile;
  if (error.is<DatError::Io>() || error.is<DatError::PathError>() || error.is<DatError::Other>())
    return ErrorClass::Base;
  return ErrorClass::Format;  // bytes that are not a sound archive, or a label that is not valid
}

[[noreturn]] void raise(const DatError& error) { raise(class_of(error), ChainError::from(error)); }

bool path_exists(const std::string& path) {
  // Missing only when the system says so: os.path.exists is false for a path it may not look
  // through (EACCES) or that runs through a file (ENOTDIR) too.
  try {
    py::module_::import("os").attr("stat")(py::bytes(path));
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_FileNotFoundError)) return false;
    if (!e.matches(PyExc_OSError)) throw;
  }
  return true;
}

std::string path_bytes(const py::object& path) {
  py::object encoded = py::module_::import("os").attr("fsencode")(path);
  return encoded.cast<std::string>();
}

py::object path_object(std::string_view raw) {
  PyObject* s = PyUnicode_DecodeFSDefaultAndSize(raw.data(), static_cast<Py_ssize_t>(raw.size()));
  if (s == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(s);
}

PyObject* new_text(std::string_view text) {
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogateescape");
}

py::str text_object(std::string_view text) {
  PyObject* s = new_text(text);
  if (s == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(s);
}

py::bytes bytes_object(std::string_view bytes) { return py::bytes(bytes.data(), bytes.size()); }

py::bytes bytes_object(const dat::ByteBuffer& buffer) { return bytes_object(buffer.as_chars()); }

std::uint32_t file_id_of(const py::int_& value) {
  const auto id = PyLong_AsUnsignedLongLong(value.ptr());
  if (PyErr_Occurred() != nullptr || id > 0xFFFFFFFFull) {
    PyErr_Clear();
    throw py::value_error("a file id is an integer from 0 to 0xFFFFFFFF");
  }
  return static_cast<std::uint32_t>(id);
}

void public_name(py::handle cls) { cls.attr("__module__") = "quillmoor"; }

}  // namespace quillmoor::python

PYBIND11_MODULE(_quillmoor, m) {
  namespace qp = quillmoor::python;
  m.doc() = "QET archives, mounted content and the soul-emote catalog";
  m.attr("__version__") = quillmoor::kVersion;
  qp::bind_errors(m);
  qp::bind_content(m);
  qp::bind_archive(m);
  qp::bind_writer(m);
  qp::bind_table(m);
}
