// The catalog and mounted content: Content, Catalog and its rows.
#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <pybind11/stl.h>

#include "module.h"
#include "quillmoor_content/repository.h"
#include "quillmoor_content/soul_emote.h"
#include "quillmoor_dat/raw_chat_pose_table.h"
#include "quillmoor_dat/resource_source.h"

namespace quillmoor::python {

namespace {

using content::AssetReadError;
using content::ChainError;
using content::ContentRepository;
using content::SoulEmoteCatalog;
using content::SoulEmoteResolution;
using dat::ByteBuffer;
using dat::ResourceKey;

// ----- catalog

// Resolutions are struct sequences: tuples that also name their fields, built at the speed of a
// tuple.
PyTypeObject* g_resolution_type = nullptr;

PyTypeObject* make_struct_type(const char* name, const char* doc,
                               std::initializer_list<const char*> names) {
  static std::vector<std::unique_ptr<PyStructSequence_Field[]>> fields_kept;
  auto fields = std::make_unique<PyStructSequence_Field[]>(names.size() + 1);
  std::size_t i = 0;
  for (const char* n : names) fields[i++] = {n, nullptr};
  fields[i] = {nullptr, nullptr};
  PyStructSequence_Desc desc{name, doc, fields.get(), static_cast<int>(names.size())};
  PyTypeObject* type = PyStructSequence_NewType(&desc);
  if (type == nullptr) throw py::error_already_set();
  fields_kept.push_back(std::move(fields));
  // As a namedtuple names its fields.
  py::tuple field_names(names.size());
  i = 0;
  for (const char* n : names) field_names[i++] = py::str(n);
  py::handle(reinterpret_cast<PyObject*>(type)).attr("_fields") = field_names;
  return type;
}

py::object optional_text(const std::optional<std::string_view>& text) {
  if (!text) return py::none();
  return text_object(*text);
}

struct Catalog {
  SoulEmoteCatalog catalog;
};

// A row of the listing: (token, pose, other_emote or None), its texts made on first access. Rows
// are what a listing makes most of, and a str costs its allocation and, mostly, the fresh memory
// it fills: a row holds the catalog and three views, about a third of the memory of three str
// and a tuple, and a loop that reads each row once reuses what the last row's texts freed. It
// reads as the tuple: indexing, iteration, unpacking, comparison and hashing are the tuple's.
struct CatalogRow {
  PyObject_HEAD std::shared_ptr<const Catalog>
      owner;  // made in place: the object is allocated by Python
  const char* texts[3];
  std::uint32_t sizes[3];  // kNoText: the pose has no emotes
  PyObject* made[3];       // each text once made, or null
};

constexpr std::uint32_t kNoText = 0xFFFFFFFF;

PyTypeObject* g_row_type = nullptr;

// A new reference, or null with the Python error set.
PyObject* row_item(PyObject* self, Py_ssize_t i) {
  auto& row = *reinterpret_cast<CatalogRow*>(self);
  if (row.made[i] == nullptr) {
    PyObject* text = row.sizes[i] == kNoText
                         ? Py_NewRef(Py_None)
                         : new_text(std::string_view(row.texts[i], row.sizes[i]));
    if (text == nullptr) return nullptr;
    // Making it may have run Python code (a finalizer) that made it first: keep that one.
    if (row.made[i] == nullptr) {
      row.made[i] = text;
    } else {
      Py_DECREF(text);
    }
  }
  return Py_NewRef(row.made[i]);
}

PyObject* row_tuple(PyObject* self) {
  PyObject* items[3] = {row_item(self, 0), row_item(self, 1), row_item(self, 2)};
  PyObject* out =
      items[0] && items[1] && items[2] ? PyTuple_Pack(3, items[0], items[1], items[2]) : nullptr;
  for (PyObject* item : items) Py_XDECREF(item);
  return out;
}

// The tuple a row reads as, for the operations that are the tuple's.
template <typename F>
PyObject* as_tuple(PyObject* self, F&& f) {
  PyObject* tuple = row_tuple(self);
  if (tuple == nullptr) return nullptr;
  PyObject* out = f(tuple);
  Py_DECREF(tuple);
  return out;
}

Py_ssize_t row_length(PyObject*) { return 3; }

PyObject* row_sequence_item(PyObject* self, Py_ssize_t i) {
  if (i < 0 || i >= 3) {
    PyErr_SetString(PyExc_IndexError, "tuple index out of range");
    return nullptr;
  }
  return row_item(self, i);
}

PyObject* row_subscript(PyObject* self, PyObject* key) {
  if (PyIndex_Check(key)) {
    Py_ssize_t i = PyNumber_AsSsize_t(key, PyExc_IndexError);
    if (i == -1 && PyErr_Occurred() != nullptr) return nullptr;
    return row_sequence_item(self, i < 0 ? i + 3 : i);
  }
  return as_tuple(self, [key](PyObject* t) { return PyObject_GetItem(t, key); });
}

int row_contains(PyObject* self, PyObject* value) {
  PyObject* tuple = row_tuple(self);
  if (tuple == nullptr) return -1;
  const int found = PySequence_Contains(tuple, value);
  Py_DECREF(tuple);
  return found;
}

PyObject* row_iter(PyObject* self) { return as_tuple(self, PyObject_GetIter); }

PyObject* row_richcompare(PyObject* self, PyObject* other, int op) {
  PyObject* other_tuple = nullptr;
  if (Py_IS_TYPE(other, g_row_type)) {
    other_tuple = row_tuple(other);
    if (other_tuple == nullptr) return nullptr;
  } else if (PyTuple_Check(other)) {
    other_tuple = Py_NewRef(other);
  } else {
    Py_RETURN_NOTIMPLEMENTED;
  }
  PyObject* out =
      as_tuple(self, [&](PyObject* t) { return PyObject_RichCompare(t, other_tuple, op); });
  Py_DECREF(other_tuple);
  return out;
}

Py_hash_t row_hash(PyObject* self) {
  PyObject* tuple = row_tuple(self);
  if (tuple == nullptr) return -1;
  const Py_hash_t hash = PyObject_Hash(tuple);
  Py_DECREF(tuple);
  return hash;
}

PyObject* row_repr(PyObject* self) {
  PyObject* items[3] = {row_item(self, 0), row_item(self, 1), row_item(self, 2)};
  PyObject* out = items[0] && items[1] && items[2]
                      ? PyUnicode_FromFormat("quillmoor.CatalogRow(token=%R, pose=%R, text=%R)",
                                             items[0], items[1], items[2])
                      : nullptr;
  for (PyObject* item : items) Py_XDECREF(item);
  return out;
}

// Pickled as the tuple it reads as.
PyObject* row_reduce(PyObject* self, PyObject*) {
  return as_tuple(self, [](PyObject* t) {
    return Py_BuildValue("(O(O))", reinterpret_cast<PyObject*>(&PyTuple_Type), t);
  });
}

// A Sequence (as the package registers it) has index() and count(): the tuple's, with its
// arguments.
PyObject* row_index_of(PyObject* self, PyObject* const* args, Py_ssize_t n) {
  return as_tuple(self, [&](PyObject* t) {
    PyObject* method = PyObject_GetAttrString(t, "index");
    if (method == nullptr) return static_cast<PyObject*>(nullptr);
    PyObject* out = PyObject_Vectorcall(method, args, static_cast<std::size_t>(n), nullptr);
    Py_DECREF(method);
    return out;
  });
}

PyObject* row_count(PyObject* self, PyObject* value) {
  return as_tuple(self,
                  [value](PyObject* t) { return PyObject_CallMethod(t, "count", "O", value); });
}

PyObject* row_token(PyObject* self, void*) { return row_item(self, 0); }
PyObject* row_pose(PyObject* self, void*) { return row_item(self, 1); }
PyObject* row_text(PyObject* self, void*) { return row_item(self, 2); }

void row_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  auto& row = *reinterpret_cast<CatalogRow*>(self);
  for (PyObject* item : row.made) Py_XDECREF(item);
  row.owner.~shared_ptr();
  type->tp_free(self);
  Py_DECREF(type);
}

PyTypeObject* make_row_type() {
  static PyGetSetDef getset[] = {
      {"token", &row_token, nullptr, "The token.", nullptr},
      {"pose", &row_pose, nullptr, "The token's pose.", nullptr},
      {"text", &row_text, nullptr, "The text others see; None when the pose has no emotes.",
       nullptr},
      {nullptr, nullptr, nullptr, nullptr, nullptr}};
  static PyMethodDef methods[] = {
      {"__reduce__", &row_reduce, METH_NOARGS, nullptr},
      {"index", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&row_index_of)),
       METH_FASTCALL, "The first index of the value, as tuple.index."},
      {"count", &row_count, METH_O, "How many items equal the value, as tuple.count."},
      {nullptr, nullptr, 0, nullptr}};
  static PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>("A row of the catalog: token, pose and the text others see "
                                    "(None when the pose has no emotes). It reads as that tuple; "
                                    "tuple(row) makes one.")},
      {Py_tp_dealloc, reinterpret_cast<void*>(&row_dealloc)},
      {Py_tp_repr, reinterpret_cast<void*>(&row_repr)},
      {Py_tp_hash, reinterpret_cast<void*>(&row_hash)},
      {Py_tp_richcompare, reinterpret_cast<void*>(&row_richcompare)},
      {Py_tp_iter, reinterpret_cast<void*>(&row_iter)},
      {Py_tp_getset, getset},
      {Py_tp_methods, methods},
      {Py_sq_length, reinterpret_cast<void*>(&row_length)},
      {Py_sq_item, reinterpret_cast<void*>(&row_sequence_item)},
      {Py_sq_contains, reinterpret_cast<void*>(&row_contains)},
      {Py_mp_length, reinterpret_cast<void*>(&row_length)},
      {Py_mp_subscript, reinterpret_cast<void*>(&row_subscript)},
      {0, nullptr}};
  static PyType_Spec spec{"quillmoor.CatalogRow", sizeof(CatalogRow), 0,
                          Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
  PyObject* type = PyType_FromSpec(&spec);
  if (type == nullptr) throw py::error_already_set();
  // As a namedtuple names its fields.
  if (PyObject_SetAttrString(type, "_fields", py::make_tuple("token", "pose", "text").ptr()) != 0)
    throw py::error_already_set();
  return reinterpret_cast<PyTypeObject*>(type);
}

// A new reference, or null with the Python error set.
PyObject* new_row(const std::shared_ptr<const Catalog>& owner, const SoulEmoteResolution& r) {
  PyObject* self = PyType_GenericAlloc(g_row_type, 0);
  if (self == nullptr) return nullptr;
  auto& row = *reinterpret_cast<CatalogRow*>(self);
  new (&row.owner) std::shared_ptr<const Catalog>(owner);
  // A table's texts are shorter than 64 KiB each, so a size never reaches kNoText.
  row.texts[0] = r.token.data();
  row.sizes[0] = static_cast<std::uint32_t>(r.token.size());
  row.texts[1] = r.pose.data();
  row.sizes[1] = static_cast<std::uint32_t>(r.pose.size());
  row.texts[2] = r.other_emote ? r.other_emote->data() : nullptr;
  row.sizes[2] = r.other_emote ? static_cast<std::uint32_t>(r.other_emote->size()) : kNoText;
  return self;
}

py::object resolution_object(const SoulEmoteResolution& r) {
  py::object out = py::reinterpret_steal<py::object>(PyStructSequence_New(g_resolution_type));
  if (!out) throw py::error_already_set();
  const py::object fields[] = {text_object(r.token), text_object(r.pose), optional_text(r.my_emote),
                               optional_text(r.other_emote)};
  for (int i = 0; i < 4; ++i) PyStructSequence_SetItem(out.ptr(), i, fields[i].inc_ref().ptr());
  return out;
}

// Rows [first, first + count) in a new list.
py::list catalog_rows(const std::shared_ptr<const Catalog>& owner, std::size_t first,
                      std::size_t count) {
  const SoulEmoteCatalog& catalog = owner->catalog;
  count = std::min(count, catalog.token_count() - std::min(first, catalog.token_count()));
  py::list out(static_cast<py::ssize_t>(count));
  std::size_t made = 0;
  bool failed = false;
  catalog.for_each_row(first, count, [&](const SoulEmoteResolution& r) {
    PyObject* row = new_row(owner, r);
    if (row == nullptr) {
      failed = true;
      return false;
    }
    PyList_SET_ITEM(out.ptr(), static_cast<py::ssize_t>(made++), row);
    return true;
  });
  if (failed) throw py::error_already_set();
  // The slots are filled only as rows come: none may be left empty.
  if (made < count && PyList_SetSlice(out.ptr(), static_cast<py::ssize_t>(made),
                                      static_cast<py::ssize_t>(count), nullptr) != 0)
    throw py::error_already_set();
  return out;
}

// Walks the rows a batch at a time: memory for one batch of Python rows, whatever the catalog. A
// type of its own rather than a bound class: a row is then one C call, not a trip through the
// binding's dispatch, which cost as much as making the row.
struct CatalogIterator {
  PyObject_HEAD
      // The state is C++, made and destroyed by hand: the object itself is allocated by Python.
      struct State {
    std::shared_ptr<Catalog> catalog;
    std::size_t next = 0;
    py::list batch;
    std::size_t in_batch = 0;
    CallLock lock;
  };
  State* state;
};

PyTypeObject* g_catalog_iterator_type = nullptr;

PyObject* catalog_iterator_next(PyObject* self) {
  CatalogIterator::State& it = *reinterpret_cast<CatalogIterator*>(self)->state;
  // Nothing between the test and the take runs Python code, so no other thread comes between.
  if (it.batch && it.in_batch < static_cast<std::size_t>(PyList_GET_SIZE(it.batch.ptr())))
    return Py_NewRef(PyList_GET_ITEM(it.batch.ptr(), static_cast<py::ssize_t>(it.in_batch++)));
  try {
    // Making a batch calls into Python, which may let another thread run: one batch at a time, so
    // that each row is given once.
    const auto held = it.lock.hold();
    const std::size_t batch_size = it.batch ? static_cast<std::size_t>(py::len(it.batch)) : 0;
    if (it.in_batch < batch_size)  // made by the thread this one waited for
      return Py_NewRef(PyList_GET_ITEM(it.batch.ptr(), static_cast<py::ssize_t>(it.in_batch++)));
    const std::size_t total = it.catalog->catalog.token_count();
    if (it.next >= total) {
      it.batch = py::list();
      return nullptr;  // the end, without an exception set
    }
    constexpr std::size_t kBatch = 4096;
    py::list batch = catalog_rows(it.catalog, it.next, std::min(kBatch, total - it.next));
    it.next += py::len(batch);
    it.batch = std::move(batch);
    it.in_batch = 1;
    return Py_NewRef(PyList_GET_ITEM(it.batch.ptr(), 0));
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (const py::builtin_exception& e) {
    e.set_error();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  }
  return nullptr;
}

void catalog_iterator_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  delete reinterpret_cast<CatalogIterator*>(self)->state;
  type->tp_free(self);
  Py_DECREF(type);
}

PyTypeObject* make_catalog_iterator_type() {
  static PyType_Slot slots[] = {{Py_tp_iter, reinterpret_cast<void*>(&PyObject_SelfIter)},
                                {Py_tp_iternext, reinterpret_cast<void*>(&catalog_iterator_next)},
                                {Py_tp_dealloc, reinterpret_cast<void*>(&catalog_iterator_dealloc)},
                                {0, nullptr}};
  static PyType_Spec spec{"quillmoor._CatalogIterator", sizeof(CatalogIterator), 0,
                          Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
  PyObject* type = PyType_FromSpec(&spec);
  if (type == nullptr) throw py::error_already_set();
  return reinterpret_cast<PyTypeObject*>(type);
}

py::object catalog_iterator(std::shared_ptr<Catalog> catalog) {
  auto state = std::make_unique<CatalogIterator::State>();
  state->catalog = std::move(catalog);
  PyObject* self = PyType_GenericAlloc(g_catalog_iterator_type, 0);
  if (self == nullptr) throw py::error_already_set();
  reinterpret_cast<CatalogIterator*>(self)->state = state.release();
  return py::reinterpret_steal<py::object>(self);
}

std::size_t row_index(const Catalog& c, py::ssize_t i) {
  const auto n = static_cast<py::ssize_t>(c.catalog.token_count());
  if (i < 0) i += n;
  if (i < 0 || i >= n) throw py::index_error("catalog row index out of range");
  return static_cast<std::size_t>(i);
}

// ----- content

struct Content {
  std::shared_ptr<const ContentRepository> repository;
  std::shared_ptr<Catalog> catalog;  // read on first use
  CallLock catalog_lock;             // one read, whichever threads ask

  static Content open(const py::object& path) {
    const std::string raw = path_bytes(path);
    std::optional<tl::expected<ContentRepository, ChainError>> opened;
    {
      py::gil_scoped_release unlocked;
      opened.emplace(ContentRepository::open(raw));
    }
    if (!*opened) raise(open_failure_class(raw), std::move(opened->error()));
    return Content{std::make_shared<const ContentRepository>(std::move(**opened)), nullptr, {}};
  }

  // A path that is not a folder and leads to no archive is missing; anything else is there but
  // failed to open.
  static ErrorClass open_failure_class(const std::string& raw) {
    const auto kind = content::path_kind(raw);
    if (kind && *kind == content::PathKind::Directory) return ErrorClass::Base;
    const auto archive = content::qet_archive_path(raw);
    return archive && path_exists(*archive) ? ErrorClass::Base : ErrorClass::MissingFile;
  }

  std::shared_ptr<Catalog> read_catalog() {
    if (catalog) return catalog;
    const auto held = catalog_lock.hold();
    if (catalog) return catalog;  // read by the thread this one waited for
    std::optional<tl::expected<SoulEmoteCatalog, ChainError>> read;
    ErrorClass kind = ErrorClass::Base;
    {
      py::gil_scoped_release unlocked;
      read.emplace(repository->read_soul_emote_catalog());
      if (!*read) kind = catalog_failure_class();
    }
    if (!*read) raise(kind, std::move(read->error()));
    catalog = std::make_shared<Catalog>(Catalog{std::move(**read)});
    return catalog;
  }

  // Which failure the catalog's error chain reports, asked again of the asset itself: missing,
  // bytes that do not read or decode, or else the system (no memory for the decoded texts).
  // Only on the way to an error, so the second read costs nothing when all is well.
  ErrorClass catalog_failure_class() const {
    auto bytes = repository->read_asset(quillmoor::content::kChatPoseTableKey,
                                        quillmoor::content::kChatPoseTableDescription);
    if (!bytes) {
      return bytes.error().kind == AssetReadError::Kind::Missing ? ErrorClass::Missing
                                                                 : ErrorClass::Format;
    }
    return quillmoor::dat::decode_raw_chat_pose_table(bytes->span()) ? ErrorClass::Base
                                                                     : ErrorClass::Format;
  }

  py::bytes read(const std::string& label, const py::int_& file_id) const {
    const ResourceKey key{label, file_id_of(file_id)};
    std::optional<tl::expected<ByteBuffer, AssetReadError>> bytes;
    {
      py::gil_scoped_release unlocked;
      const bool table =
          key.namespace_label == quillmoor::content::kChatPoseTableKey.namespace_label &&
          key.file_id == quillmoor::content::kChatPoseTableKey.file_id;
      bytes.emplace(repository->read_asset(
          key, table ? quillmoor::content::kChatPoseTableDescription : std::string_view()));
    }
    if (!*bytes) {
      AssetReadError& e = bytes->error();
      raise(e.kind == AssetReadError::Kind::Missing ? ErrorClass::Missing : ErrorClass::Format,
            std::move(e.error));
    }
    return bytes_object(**bytes);
  }
};

}  // namespace

void bind_content(py::module_& m) {
  g_row_type = make_row_type();
  g_resolution_type = make_struct_type(
      "quillmoor.Resolution",
      "A token's resolution; my_emote and other_emote are None when the pose has no emotes.",
      {"token", "pose", "my_emote", "other_emote"});
  m.add_object("CatalogRow", py::handle(reinterpret_cast<PyObject*>(g_row_type)));
  m.add_object("Resolution", py::handle(reinterpret_cast<PyObject*>(g_resolution_type)));

  // --- catalog
  g_catalog_iterator_type = make_catalog_iterator_type();

  auto catalog =
      py::class_<Catalog, std::shared_ptr<Catalog>>(
          m, "Catalog", "The soul-emote catalog: rows in token byte order, as mimecat lists them.")
          .def("__len__", [](const Catalog& c) { return c.catalog.token_count(); })
          .def("__iter__",
               [](std::shared_ptr<Catalog> c) { return catalog_iterator(std::move(c)); })
          .def("__getitem__",
               [](const std::shared_ptr<Catalog>& c, py::ssize_t i) -> py::object {
                 return py::object(catalog_rows(c, row_index(*c, i), 1)[0]);
               })
          .def("__getitem__",
               [](const std::shared_ptr<Catalog>& c, const py::slice& slice) {
                 py::ssize_t start = 0, stop = 0, step = 0, length = 0;
                 if (!slice.compute(static_cast<py::ssize_t>(c->catalog.token_count()), &start,
                                    &stop, &step, &length))
                   throw py::error_already_set();
                 if (step == 1) return catalog_rows(c, start, length);
                 py::list out(0);
                 for (py::ssize_t k = 0; k < length; ++k)
                   out.append(catalog_rows(c, start + k * step, 1)[0]);
                 return out;
               })
          .def("__contains__",
               [](const Catalog& c, std::string_view token) {
                 return c.catalog.resolve(token).has_value();
               })
          .def(
              "rows",
              [](const std::shared_ptr<Catalog>& c) {
                return catalog_rows(c, 0, c->catalog.token_count());
              },
              "Every row, as a list.")
          .def(
              "resolve",
              [](const Catalog& c, std::string_view token) -> py::object {
                auto r = c.catalog.resolve(token);
                if (!r) return py::none();
                return resolution_object(*r);
              },
              py::arg("token"), "The token's resolution, or None for a token the catalog lacks.")
          .def_property_readonly(
              "poses",
              [](const Catalog& c) {
                py::list out(0);
                for (const auto& p : c.catalog.poses())
                  out.append(py::make_tuple(text_object(p.pose), text_object(p.my_emote),
                                            text_object(p.other_emote)));
                return out;
              },
              "(pose, my_emote, other_emote) for every pose, in pose byte order.")
          .def("__repr__", [](const Catalog& c) {
            return fmt::format("<quillmoor.Catalog of {} tokens and {} poses>",
                               c.catalog.token_count(), c.catalog.pose_count());
          });
  public_name(catalog);

  // --- content
  auto content =
      py::class_<Content>(m, "Content",
                          "QET content mounted as mimecat mounts it: a folder of archives, or one "
                          "archive named with or without its .qet extension.")
          .def(py::init(&Content::open), py::arg("path"))
          .def("catalog", &Content::read_catalog,
               "The soul-emote catalog; read on the first call and kept.")
          .def(
              "resolve",
              [](Content& c, std::string_view token) -> py::object {
                auto r = c.read_catalog()->catalog.resolve(token);
                if (!r) return py::none();
                return resolution_object(*r);
              },
              py::arg("token"), "The token's resolution, or None for a token the catalog lacks.")
          .def("read", &Content::read, py::arg("namespace"), py::arg("file_id"),
               "An asset's bytes through the precedence rules: the first regular entry, else the "
               "first fallback one.")
          .def_property_readonly(
              "sources",
              [](const Content& c) {
                py::list out(0);
                for (const auto& a : c.repository->archives()) out.append(path_object(a.path));
                return out;
              },
              "The mounted archives' paths, highest precedence first.")
          .def_property_readonly(
              "skipped",
              [](const Content& c) {
                py::list out(0);
                for (const auto& s : c.repository->skipped())
                  out.append(py::make_tuple(path_object(s.path), py::str(s.reason)));
                return out;
              },
              "(path, warning) for each archive a folder scan passed over.")
          .def("__repr__", [](const Content& c) {
            return fmt::format("<quillmoor.Content {} with {} archives>",
                               c.repository->origin().value_or(""),
                               c.repository->archives().size());
          });
  public_name(content);
}

}  // namespace quillmoor::python
