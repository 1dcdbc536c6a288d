// An archive changed where it lies, for add, update and delete: its index read and checked once,
// the records it keeps copied into the new archive as they are stored, new entries stored as
// create stores them, and the new archive put in the old one's place once it is whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "qetpack_cli.h"
#include "qetpack_io.h"
#include "quillmoor_dat/qet_reader.h"
#include "quillmoor_dat/qet_writer.h"
#include "verbs/create.h"

namespace qetpack {

class ArchiveEdit {
 public:
  // The archive `path` names (a name that names nothing is tried with the extension .qet), with
  // its index read: every record's stored range is checked against the file here, so that a
  // damaged archive is refused before anything is written.
  [[nodiscard]] static tl::expected<ArchiveEdit, Failure> open(const std::string& path);

  ArchiveEdit(ArchiveEdit&&) noexcept = default;
  ArchiveEdit& operator=(ArchiveEdit&&) noexcept = default;

  // How messages name the archive.
  const std::string& name() const noexcept { return name_; }

  // How many records the archive holds for the key, by the namespace run they lie in, as
  // lookups find them.
  std::size_t holds(std::string_view label, std::uint32_t file_id) const;
  // How the record a lookup serves for the key is stored, as create's options say it; nothing
  // when the archive does not hold the key.
  std::optional<quillmoor::dat::QetEntryOptions> stored_options(std::string_view label,
                                                                std::uint32_t file_id) const;
  // Leaves every record of the key out of the new archive.
  void drop(std::string_view label, std::uint32_t file_id);
  // Whether the new archive will name no namespace, as no records are kept and no run was empty:
  // mimecat skips such an archive.
  bool keeps_nothing() const;

  // Before anything is written: the entries about to be stored, which may drop records or end
  // the edit.
  using Settle = std::function<tl::expected<void, Failure>(std::span<const StoredInput>)>;
  // Writes the new archive, the records not dropped as they are stored and what `store` names as
  // create stores it, and puts it in the old one's place with the old one's mode and owner.
  // Records keep their order; a run left without records goes, one that was empty stays.
  [[nodiscard]] tl::expected<std::vector<StoredInput>, Failure> write(const CreateCommand& store,
                                                                      const Settle& settle = {});

 private:
  struct Record {
    quillmoor::dat::QetReader::EntryInfo entry;
    std::uint32_t run;  // in the reader's namespace spans
    bool kept = true;
  };
  ArchiveEdit(quillmoor::dat::QetReader reader, std::string path, std::string name,
              FileIdentity identity)
      : reader_(std::move(reader)),
        path_(std::move(path)),
        name_(std::move(name)),
        identity_(identity) {}
  // A record's key by number: its run and file id.
  auto key_of() const {
    return [this](std::uint32_t number) {
      return std::pair(records_[number].run, records_[number].entry.file_id);
    };
  }
  // The numbers of the key's records, in index order.
  std::span<const std::uint32_t> records_of(std::string_view label, std::uint32_t file_id) const;

  quillmoor::dat::QetReader reader_;
  std::string path_;  // the file read, which the new archive replaces
  std::string name_;
  FileIdentity identity_;
  std::vector<Record> records_;      // in index order
  std::vector<std::uint32_t> keys_;  // record numbers by run and file id, index order among equals
};

}  // namespace qetpack
