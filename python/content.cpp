// The catalog and mounted content: Content, Catalog and its rows.
#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <memory>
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

// Rows and resolutions are struct sequences: tuples that also name their fields, built at the
// speed of a tuple.
PyTypeObject* g_row_type = nullptr;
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

// A row of the listing: (token, pose, other_emote or None).
PyObject* new_row(const SoulEmoteResolution& r) {
  PyObject* row = PyStructSequence_New(g_row_type);
  if (row == nullptr) return nullptr;
  PyObject* token = new_text(r.token);
  PyObject* pose = new_text(r.pose);
  PyObject* other = r.other_emote ? new_text(*r.other_emote) : Py_NewRef(Py_None);
  PyStructSequence_SetItem(row, 0, token);
  PyStructSequence_SetItem(row, 1, pose);
  PyStructSequence_SetItem(row, 2, other);
  if (token == nullptr || pose == nullptr || other == nullptr) {
    Py_DECREF(row);
    return nullptr;
  }
  return row;
}

py::object resolution_object(const SoulEmoteResolution& r) {
  py::object out = py::reinterpret_steal<py::object>(PyStructSequence_New(g_resolution_type));
  if (!out) throw py::error_already_set();
  const py::object fields[] = {text_object(r.token), text_object(r.pose), optional_text(r.my_emote),
                               optional_text(r.other_emote)};
  for (int i = 0; i < 4; ++i) PyStructSequence_SetItem(out.ptr(), i, fields[i].inc_ref().ptr());
  return out;
}

struct Catalog {
  SoulEmoteCatalog catalog;
};

// Appends rows [first, first + count) to a new list.
py::list catalog_rows(const SoulEmoteCatalog& catalog, std::size_t first, std::size_t count) {
  py::list out(0);
  bool failed = false;
  catalog.for_each_row(first, count, [&](const SoulEmoteResolution& r) {
    PyObject* row = new_row(r);
    if (row == nullptr || PyList_Append(out.ptr(), row) != 0) failed = true;
    Py_XDECREF(row);
    return !failed;
  });
  if (failed) throw py::error_already_set();
  return out;
}

// Walks the rows a batch at a time: memory for one batch of Python rows, whatever the catalog.
// Making a batch calls into Python, which may let another thread run: one step at a time, so
// that each row is given once.
struct CatalogIterator {
  std::shared_ptr<Catalog> catalog;
  std::size_t next = 0;
  py::list batch;
  std::size_t in_batch = 0;
  CallLock lock;

  py::object step() {
    const auto held = lock.hold();
    if (in_batch == py::len(batch)) {
      const std::size_t total = catalog->catalog.token_count();
      if (next >= total) throw py::stop_iteration();
      constexpr std::size_t kBatch = 4096;
      batch = catalog_rows(catalog->catalog, next, std::min(kBatch, total - next));
      next += py::len(batch);
      in_batch = 0;
    }
    return batch[in_batch++];
  }
};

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
  g_row_type = make_struct_type("quillmoor.CatalogRow",
                                "A row of the catalog: token, pose and the text others see "
                                "(None when the pose has no emotes).",
                                {"token", "pose", "text"});
  g_resolution_type = make_struct_type(
      "quillmoor.Resolution",
      "A token's resolution; my_emote and other_emote are None when the pose has no emotes.",
      {"token", "pose", "my_emote", "other_emote"});
  m.add_object("CatalogRow", py::handle(reinterpret_cast<PyObject*>(g_row_type)));
  m.add_object("Resolution", py::handle(reinterpret_cast<PyObject*>(g_resolution_type)));

  // --- catalog
  py::class_<CatalogIterator>(m, "_CatalogIterator")
      .def("__iter__", [](py::object self) { return self; })
      .def("__next__", &CatalogIterator::step);

  auto catalog =
      py::class_<Catalog, std::shared_ptr<Catalog>>(
          m, "Catalog", "The soul-emote catalog: rows in token byte order, as mimecat lists them.")
          .def("__len__", [](const Catalog& c) { return c.catalog.token_count(); })
          .def("__iter__",
               [](std::shared_ptr<Catalog> c) {
                 return CatalogIterator{std::move(c), 0, py::list(0), 0, {}};
               })
          .def("__getitem__",
               [](const Catalog& c, py::ssize_t i) -> py::object {
                 return py::object(catalog_rows(c.catalog, row_index(c, i), 1)[0]);
               })
          .def("__getitem__",
               [](const Catalog& c, const py::slice& slice) {
                 py::ssize_t start = 0, stop = 0, step = 0, length = 0;
                 if (!slice.compute(static_cast<py::ssize_t>(c.catalog.token_count()), &start,
                                    &stop, &step, &length))
                   throw py::error_already_set();
                 if (step == 1) return catalog_rows(c.catalog, start, length);
                 py::list out(0);
                 for (py::ssize_t k = 0; k < length; ++k)
                   out.append(catalog_rows(c.catalog, start + k * step, 1)[0]);
                 return out;
               })
          .def("__contains__",
               [](const Catalog& c, std::string_view token) {
                 return c.catalog.resolve(token).has_value();
               })
          .def(
              "rows",
              [](const Catalog& c) { return catalog_rows(c.catalog, 0, c.catalog.token_count()); },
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
