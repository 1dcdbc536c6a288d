// One archive read: Archive, its index records and their iteration.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "module.h"
#include "quillmoor_content/display.h"
#include "quillmoor_dat/qet_reader.h"

namespace quillmoor::python {

namespace {

using content::ChainError;
using dat::ByteBuffer;
using dat::DatError;
using dat::QetReader;
using dat::ResourceKey;

// ----- archive

py::object entry_namespace(const QetReader::EntryInfo& e) {
  // The name sits in a sized byte field, so the view takes its length from the field and does not
  // rely on a terminator.
  std::string_view field(reinterpret_cast<const char*>(e.namespace_bytes.data()),
                         e.namespace_bytes.size());
  // Cuts at the first NUL: the bytes "ab\0\0" give "ab". A name that fills the field has no NUL;
  // find then returns npos and substr keeps the whole field.
  field = field.substr(0, field.find('\0'));
  // With "replace", bytes that are not UTF-8 become U+FFFD instead of raising, so two different
  // fields can read as the same text. The namespace_bytes property still tells them apart.
  PyObject* s =
      PyUnicode_DecodeUTF8(field.data(), static_cast<Py_ssize_t>(field.size()), "replace");
  if (s == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(s);
}

// Holds the record by value and no reference to the archive, so reading its data goes through
// Archive.read_entry.
struct Entry {
  QetReader::EntryInfo info;
};

struct Archive {
  std::shared_ptr<const QetReader> reader;  // null once closed
  std::string path;

  // A handle of its own for each call: another thread may close the archive while a call runs
  // without the GIL.
  std::shared_ptr<const QetReader> open_reader() const {
    // Callers come here before they release the GIL, so no close() can fall between this test and
    // the copy below.
    if (!reader) throw py::value_error("I/O operation on a closed archive");
    return reader;
  }
};

// The index a batch at a time: each batch walks the index again from its start and keeps the
// records after those already given, so memory stays one batch whatever the index size. A walk
// that fails gives the records before the failure first, then raises. It asks the archive for its
// reader at each step, so that close() ends the iteration and the file is not held open. Threads
// sharing one iterator take turns, since a walk fills the batch without the GIL.
struct EntryIterator {
  py::object archive;  // the Archive
  // How many records the walks have put into batches so far, which is also the index position
  // where the next batch begins.
  std::uint64_t next = 0;
  std::vector<QetReader::EntryInfo> batch;
  // Position in batch of the next record to give. Equal to batch.size() it means the batch is used
  // up, as it does at the start, when both are 0.
  std::size_t in_batch = 0;
  bool last = false;  // the walk reached the end, or failed
  std::optional<DatError> failure;
  CallLock lock;

  // With 70000 records, the first walk stores 65536 and stops. The second passes over those,
  // stores the other 4464 and, being short, sets last. The call after the final record raises
  // StopIteration.
  Entry step() {
    // Taken before the reader is fetched, so a thread that had to wait sees whether the archive
    // was closed in the meantime.
    const auto held = lock.hold();
    // This comes before the batch is looked at: after close() the next step raises even if records
    // are still waiting in it.
    const auto reader = archive.cast<const Archive&>().open_reader();
    // A loop, because a walk may add nothing. With exactly 65536 records the first batch is full,
    // the second walk finds none and sets last, and the next pass stops.
    while (in_batch == batch.size()) {
      if (failure) {
        // Moved out and cleared before raising, so the error is reported once. As last stays set,
        // a later call stops instead of walking again.
        DatError error = std::move(*failure);
        failure.reset();
        raise(error);
      }
      if (last) throw py::stop_iteration();
      // Bounds memory at the price of repeated walking: 200000 records take four walks, which
      // visit 65536, 131072, 196608 and 200000 records.
      constexpr std::size_t kBatch = 65536;
      batch.clear();
      in_batch = 0;
      // Declared outside the block so that the result outlives it: it is filled without the GIL
      // and examined once the GIL is back.
      std::optional<quillmoor::dat::DatResult<void>> walked;
      {
        py::gil_scoped_release unlocked;
        std::uint64_t index = 0;
        walked.emplace(reader->for_each_entry([&](const QetReader::EntryInfo& e) {
          // The index counts passed-over records too. While they are passed over the batch stays
          // empty, so the callback returns true and the walk goes on.
          if (index++ >= next) batch.push_back(e);
          return batch.size() < kBatch;
        }));
      }
      next += batch.size();
      if (!*walked) failure.emplace(std::move(walked->error()));
      // A full batch leaves open whether more records follow, so only a short one, or a failure,
      // ends the walks.
      last = failure || batch.size() < kBatch;
    }
    return Entry{batch[in_batch++]};
  }
};

}  // namespace

// Entry is registered first, so that the signatures pybind11 writes for later methods can show its
// Python name.
void bind_archive(py::module_& m) {
  // --- archive
  auto entry =
      py::class_<Entry>(m, "Entry", "One record of an archive's index.")
          .def_property_readonly("namespace",
                                 [](const Entry& e) { return entry_namespace(e.info); })
          .def_property_readonly("namespace_bytes",
                                 [](const Entry& e) {
                                   // The whole field, including any padding after the name.
                                   return py::bytes(
                                       reinterpret_cast<const char*>(e.info.namespace_bytes.data()),
                                       e.info.namespace_bytes.size());
                                 })
          .def_property_readonly("file_id", [](const Entry& e) { return e.info.file_id; })
          .def_property_readonly("offset", [](const Entry& e) { return e.info.offset; })
          .def_property_readonly("size", [](const Entry& e) { return e.info.size; })
          .def_property_readonly("stored_size", [](const Entry& e) { return e.info.comp_size; })
          .def_property_readonly("compressed",
                                 [](const Entry& e) { return e.info.is_compressed(); })
          .def_property_readonly("fallback", [](const Entry& e) { return e.info.is_fallback(); })
          .def_property_readonly("flags", [](const Entry& e) { return e.info.flags; })
          .def_property_readonly("type_id", [](const Entry& e) { return e.info.type_id; })
          .def_property_readonly("storage_id", [](const Entry& e) { return e.info.storage_id; })
          .def("__repr__", [](const Entry& e) {
            return fmt::format("<quillmoor.Entry {}:0x{:08X} size={} stored_size={}{}{}>",
                               py::str(entry_namespace(e.info)).cast<std::string>(), e.info.file_id,
                               e.info.size, e.info.comp_size,
                               e.info.is_compressed() ? " compressed" : "",
                               e.info.is_fallback() ? " fallback" : "");
          });
  public_name(entry);

  // Bound without a constructor, so Python code gets one only from Archive.__iter__.
  py::class_<EntryIterator>(m, "_EntryIterator")
      .def("__iter__", [](py::object self) { return self; })
      .def("__next__", &EntryIterator::step);

  auto archive =
      py::class_<Archive>(m, "Archive", "One QET archive, read-only; a context manager.")
          .def(py::init([](const py::object& path) {
                 const std::string raw = path_bytes(path);
                 std::optional<quillmoor::dat::DatResult<QetReader>> opened;
                 {
                   py::gil_scoped_release unlocked;
                   opened.emplace(QetReader::open(raw));
                 }
                 if (!*opened) {
                   // As mimecat names an archive it cannot open.
                   raise(class_of(opened->error()),
                         ChainError(fmt::format("Could not open QET archive {}: {}",
                                                quillmoor::content::display_path(raw),
                                                opened->error().message())));
                 }
                 // The path is kept beside the reader, so path and repr still work after close().
                 return Archive{std::make_shared<const QetReader>(std::move(**opened)), raw};
               }),
               py::arg("path"))
          .def_property_readonly("path", [](const Archive& a) { return path_object(a.path); })
          .def_property_readonly(
              "namespaces",
              [](const Archive& a) {
                py::list out(0);
                for (const auto& s : a.open_reader()->namespace_spans())
                  out.append(text_object(s.name.as_str()));
                return out;
              },
              "The namespace labels, in stored order.")
          .def(
              "__iter__",
              [](py::object self) {
                (void)self.cast<const Archive&>().open_reader();
                // No record is read yet: the first walk runs at the first __next__.
                EntryIterator it;
                // The iterator owns a reference to the Python object, so the archive outlives the
                // caller's own name for it.
                it.archive = std::move(self);
                return it;
              },
              "The index records in file order, read a batch at a time.")
          .def(
              "find",
              [](const Archive& a, const std::string& label,
                 const py::int_& file_id) -> py::object {
                const auto held = a.open_reader();
                const QetReader& reader = *held;
                auto found = reader.find_entry(ResourceKey{label, file_id_of(file_id)});
                if (!found) {
                  // Only a missing key becomes None; other errors are raised.
                  if (found.error().is<DatError::NotFound>()) return py::none();
                  raise(found.error());
                }
                return py::cast(Entry{*found});
              },
              py::arg("namespace"), py::arg("file_id"),
              "The record a lookup of the key serves, or None.")
          .def(
              "read",
              [](const Archive& a, const std::string& label, const py::int_& file_id) {
                const auto held = a.open_reader();
                const QetReader& reader = *held;
                // Built while the GIL is still held, since file_id is a Python object.
                const ResourceKey key{label, file_id_of(file_id)};
                std::optional<quillmoor::dat::DatResult<ByteBuffer>> bytes;
                {
                  py::gil_scoped_release unlocked;
                  bytes.emplace(reader.get_file_by_key(key));
                }
                // Tested after the block above, because raising a Python error needs the GIL.
                if (!*bytes) raise(bytes->error());
                return bytes_object(**bytes);
              },
              py::arg("namespace"), py::arg("file_id"), "The entry's bytes, decompressed.")
          .def(
              "read_entry",
              [](const Archive& a, const Entry& e) {
                const auto held = a.open_reader();
                const QetReader& reader = *held;
                std::optional<quillmoor::dat::DatResult<ByteBuffer>> bytes;
                {
                  py::gil_scoped_release unlocked;
                  // The record itself says what to read, with no lookup by key, so one that find
                  // would not return can still be read.
                  bytes.emplace(reader.read_entry(e.info));
                }
                if (!*bytes) raise(bytes->error());
                return bytes_object(**bytes);
              },
              py::arg("entry"),
              "The bytes of the entry a record of this archive describes, repeated keys included.")
          .def("close", [](Archive& a) { a.reader.reset(); })
          .def_property_readonly("closed", [](const Archive& a) { return !a.reader; })
          .def("__enter__", [](py::object self) { return self; })
          .def("__exit__", [](Archive& a, py::args) { a.reader.reset(); })
          .def("__repr__", [](const Archive& a) {
            return fmt::format("<quillmoor.Archive {}{}>", quillmoor::content::display_path(a.path),
                               a.reader ? "" : " (closed)");
          });
  public_name(archive);
}

}  // namespace quillmoor::python
