// qetpack: writes, lists and extracts QET archives, and encodes chat pose tables from text.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <string>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>  // fmt::join

#include "pose_table_source.h"
#include "qetpack_cli.h"
#include "quillmoor_content/chain_error.h"
#include "quillmoor_dat/file_descriptor.h"
#include "quillmoor_dat/qet_reader.h"
#include "quillmoor_dat/qet_writer.h"
#include "quillmoor_dat/utf8.h"
#include "quillmoor_dat/version.h"

namespace qetpack {
namespace {

using quillmoor::content::ChainError;
using quillmoor::content::format_error_report;
using quillmoor::dat::ByteBuffer;
using quillmoor::dat::DatError;
using quillmoor::dat::FileDescriptor;
using quillmoor::dat::file_length;
using quillmoor::dat::IoError;
using quillmoor::dat::QetReader;
using quillmoor::dat::read_exact_at;
using quillmoor::dat::write_all;
using quillmoor::dat::write_file;

// A failed run: the message, and the underlying error's text when there is one.
using Outcome = tl::expected<std::string, ChainError>;

// Used for a message that is complete by itself, such as the "{name}:{line}: {problem}" text from
// the table builder; it becomes the whole chain, with no cause beneath it.
tl::unexpected<ChainError> fail(std::string message) { return tl::make_unexpected(ChainError(std::move(message))); }
// `message` over the one cause that led to it.
tl::unexpected<ChainError> fail(std::string message, std::string cause) {
  // The chain is built from the inside out: the cause comes first and `context` lays the message
  // over it, so both stay separate links instead of one joined string.
  return tl::make_unexpected(ChainError(std::move(cause)).context(std::move(message)));
}

// Paths are raw bytes; messages show them as text.
std::string shown(std::string_view path) { return quillmoor::dat::utf8_lossy(path); }

// The length is asked for once and exactly that many bytes are then read from offset 0. A file
// that shrinks in between gives an error, not a short buffer, and bytes appended in between are
// left out.
tl::expected<ByteBuffer, IoError> read_file(const std::string& path) {
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return tl::make_unexpected(IoError::from_errno(errno));
  auto len = file_length(file);
  if (!len) return tl::make_unexpected(std::move(len.error()));
  ByteBuffer data = ByteBuffer::for_overwrite(*len);  // the read fills every byte or fails
  auto read = read_exact_at(file, data.span(), 0);
  if (!read) return tl::make_unexpected(std::move(read.error()));
  return data;
}

// Puts the path into the error, so callers pass the failure on unchanged and add no context of
// their own.
tl::expected<QetReader, ChainError> open_archive(const std::string& path) {
  auto reader = QetReader::open(path);
  if (!reader) return fail(fmt::format("failed to open QET archive {}", shown(path)), reader.error().message());
  return std::move(*reader);
}

// Reads every input before anything is written, so an unreadable file ends the run with the output
// path untouched. Success returns an empty string, which leaves nothing to print.
Outcome run_create(const CreateCommand& create) {
  quillmoor::dat::QetWriter writer;
  for (const EntryArg& entry : create.entries) {
    auto data = read_file(entry.path);
    if (!data) return fail(fmt::format("failed to read {}", shown(entry.path)), data.error().message());
    writer.add(entry.namespace_label, entry.file_id, data->as_chars(), entry.options);
  }
  for (const std::string& label : create.empty_namespaces) writer.add_namespace(label);
  if (auto written = writer.write_file(create.output); !written) {
    return fail(fmt::format("failed to write {}", shown(create.output)), written.error().message());
  }
  return std::string();
}

// Turns an index record's flag byte into the FLAGS column. 0x05 gives "zstd,fallback", 0x82 gives
// "0x82", 0x83 gives "zstd,0x82", and 0 gives "-" so that the column is not left blank.
std::string flags_text(std::uint8_t flags) {
  std::vector<std::string> names;
  if (flags & 0x01) names.emplace_back("zstd");
  if (flags & 0x04) names.emplace_back("fallback");
  // Bits the reader ignores still show, so a listing can reveal odd archives.
  if (const std::uint8_t other = flags & ~0x05; other != 0) names.push_back(fmt::format("0x{:02X}", other));
  return names.empty() ? "-" : fmt::format("{}", fmt::join(names, ","));
}

// The label ends at its first zero byte. When there is none, `find` returns npos and `substr`
// keeps the whole array, so a label that fills its field still comes out complete.
std::string label_text(const quillmoor::dat::ResourceNamespace::Bytes& bytes) {
  std::string_view raw(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return shown(raw.substr(0, raw.find('\0')));
}

// Builds the whole listing in memory. An index that cannot be read therefore yields only the
// error, not half a table.
Outcome run_list(const ListCommand& list) {
  auto reader = open_archive(list.archive);
  if (!reader) return tl::make_unexpected(std::move(reader.error()));
  auto entries = reader->list_entries();
  if (!entries) {
    return fail(fmt::format("failed to read the index of {}", shown(list.archive)), entries.error().message());
  }

  std::string out;
  const std::vector<std::string> namespaces = reader->namespaces();
  out += fmt::format("namespaces: {}\n", namespaces.size());
  for (const std::string& label : namespaces) out += fmt::format("  {}\n", label);

  out += fmt::format("entries: {}\n", entries->size());
  // Without entries the listing stops here, so no column header stands over an empty table.
  if (entries->empty()) return out;
  // Labels are converted in a pass of their own because the column width must be known before the
  // first row is formatted. labels[i] belongs to (*entries)[i], so both loops must walk the
  // entries in the same order.
  std::vector<std::string> labels;
  // Starts at the header's own length, 9, so that short labels do not push the header out of line.
  std::size_t width = std::string_view("NAMESPACE").size();
  for (const auto& entry : *entries) {
    labels.push_back(label_text(entry.namespace_bytes));
    width = std::max(width, labels.back().size());
  }
  out += fmt::format("  {:<{}}  {:<10}  {:>10}  {:>10}  {}\n", "NAMESPACE", width, "FILE ID", "SIZE", "STORED", "FLAGS");
  for (std::size_t i = 0; i < entries->size(); ++i) {
    const auto& entry = (*entries)[i];
    out += fmt::format("  {:<{}}  0x{:08X}  {:>10}  {:>10}  {}\n", labels[i], width, entry.file_id, entry.size,
                       entry.comp_size, flags_text(entry.flags));
  }
  return out;
}

Outcome run_extract(const ExtractCommand& extract) {
  auto reader = open_archive(extract.archive);
  if (!reader) return tl::make_unexpected(std::move(reader.error()));
  auto bytes = reader->get_file_by_key({extract.namespace_label, extract.file_id});
  if (!bytes) {
    return fail(fmt::format("failed to extract {}:0x{:08X} from {}", extract.namespace_label, extract.file_id,
                            shown(extract.archive)),
                bytes.error().message());
  }
  // The bytes travel as the outcome's text and `finish` sends them to standard output. A
  // std::string carries its length, so zero bytes inside the entry survive.
  return std::string(bytes->as_chars());
}

// Inputs must be added in command line order, since a later file replaces the keys of an earlier
// one. The output is written last, so a bad source or a table that cannot be encoded leaves it
// alone.
Outcome run_encode_table(const EncodeTableCommand& encode) {
  PoseTableSourceBuilder builder;
  for (const std::string& input : encode.inputs) {
    auto text = read_file(input);
    if (!text) return fail(fmt::format("failed to read {}", shown(input)), text.error().message());
    // The builder's message already names the file and the line, so it gets no further context.
    if (auto added = builder.add_file(shown(input), text->as_chars()); !added) return fail(std::move(added.error()));
  }
  auto table = encode_pose_table(builder.source());
  if (!table) return fail(std::move(table.error()));
  if (auto written = write_file(encode.output, *table); !written) {
    return fail(fmt::format("failed to write {}", shown(encode.output)), written.error().message());
  }
  return std::string();
}

// Picks the handler by the type the variant holds. Help and version texts are ordinary outcomes
// too, so they share the printing and the exit status of the other commands.
Outcome run(const Command& command) {
  struct Visitor {
    Outcome operator()(const CreateCommand& c) const { return run_create(c); }
    Outcome operator()(const ListCommand& c) const { return run_list(c); }
    Outcome operator()(const ExtractCommand& c) const { return run_extract(c); }
    Outcome operator()(const EncodeTableCommand& c) const { return run_encode_table(c); }
    Outcome operator()(const HelpCommand&) const { return std::string(kHelp); }
    Outcome operator()(const VersionCommand&) const { return fmt::format("qetpack {}\n", quillmoor::kVersion); }
  };
  return std::visit(Visitor{}, command);
}

// Turns the outcome into output and the exit status. Failures to write to stderr are ignored.
int finish(tl::expected<Command, UsageError> parsed) {
  if (!parsed) {
    (void)write_all(STDERR_FILENO, fmt::format("error: {}\n\nUsage: {}\n\nFor more information, try '--help'.\n",
                                               parsed.error().message, parsed.error().usage));
    // Status 2 means that the command line was wrong and no command ran.
    return 2;
  }
  Outcome outcome = run(*parsed);
  if (!outcome) {
    (void)write_all(STDERR_FILENO, format_error_report(outcome.error()));
    // Status 1 means that the command itself failed; nothing has gone to standard output by then,
    // since output is printed only from a successful outcome.
    return 1;
  }
  if (auto printed = write_all(STDOUT_FILENO, *outcome); !printed) {
    (void)write_all(STDERR_FILENO, fmt::format("failed printing to stdout: {}\n", printed.error().message()));
    // Status 101 sets a failed print apart from a failed command: the work is done, but its text
    // did not fully arrive.
    return 101;
  }
  return 0;
}

}  // namespace
}  // namespace qetpack

int main(int argc, char** argv) {
  // A closed pipe must come back as EPIPE from write, not kill us before the 101 status.
  std::signal(SIGPIPE, SIG_IGN);
  // Leaves out the program name. The views point into argv, so a parsed command must copy whatever
  // text it wants to own.
  std::vector<std::string_view> args(argv + 1, argv + argc);
  return qetpack::finish(qetpack::parse_command_line(args));
}
