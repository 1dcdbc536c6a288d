/*
 * Reads and writes the text of a manifest and names the paths of extracted entries. parse_manifest
 * goes line by line: it splits on tabs first, unescapes the label and FILE afterwards, and stops
 * at the first problem. format_manifest escapes those same two fields, so append_escaped and
 * unescape must change together. entry_path works apart from both and builds a relative path whose
 * parts avoid names that Windows would alter or refuse.
 */
#include "formats/manifest.h"

#include <utility>

#include <fmt/format.h>

#include "formats/entry_spec.h"
#include "quillmoor_dat/resource_namespace.h"

namespace qetpack {
namespace {

constexpr std::string_view kHeader =
    "# qetpack manifest: NAMESPACE<TAB>ID<TAB>FLAGS<TAB>FILE per entry, FILE relative to this folder;\n"
    "# NAMESPACE alone names a namespace without entries.\n";

// A raw tab or newline would break the line into other fields or lines, a '\r' at its end would be
// stripped on reading, and a '#' at its start would make it a comment. '\\' is doubled so that
// unescape can tell it from the start of an escape.
void append_escaped(std::string& out, std::string_view field) {
  for (const char c : field) {
    switch (c) {
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '#':
        out += "\\#";
        break;
      default:
        out.push_back(c);
    }
  }
}

tl::expected<std::string, std::string> unescape(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] != '\\') {
      out.push_back(field[i]);
      continue;
    }
    // Steps onto the byte after the backslash, which the switch below then consumes.
    if (++i == field.size())
      return tl::make_unexpected(std::string("a field ends in a lone backslash"));
    switch (field[i]) {
      case 't':
        out.push_back('\t');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case '\\':
        out.push_back('\\');
        break;
      case '#':
        out.push_back('#');
        break;
      default:
        return tl::make_unexpected(fmt::format("unknown escape '\\{}'", field[i]));
    }
  }
  return out;
}

// The fields are views into `line` and live no longer than its text. Empty fields are kept: "a,,b"
// gives three, and an empty line gives one empty field.
std::vector<std::string_view> split(std::string_view line, char separator) {
  std::vector<std::string_view> fields;
  for (;;) {
    const std::size_t at = line.find(separator);
    fields.push_back(line.substr(0, at));
    if (at == std::string_view::npos) return fields;
    line.remove_prefix(at + 1);
  }
}

tl::expected<quillmoor::dat::QetEntryOptions, std::string> parse_flags(
    std::string_view text, quillmoor::dat::QetEntryOptions options) {
  if (text == "-") return options;
  for (std::string_view word : split(text, ',')) {
    auto applied = apply_entry_flag(word, options);
    if (!applied) return tl::make_unexpected(std::move(applied.error()));
    // Three outcomes: an error is a known flag with a bad value, false is a word that is no flag,
    // and true means that `options` has been changed.
    if (!*applied) {
      const auto near = nearest_flag(word);
      return tl::make_unexpected(
          near ? fmt::format("unknown flag '{}'; a similar flag exists: '{}'", word, *near)
               : fmt::format("unknown flag '{}'", word));
    }
  }
  return options;
}

// A manifest comes with a mod, and its user may share the archive it makes: FILE must not reach
// beyond the manifest's folder.
tl::expected<void, std::string> refuse_leaving_the_folder(std::string_view file) {
  // A call that takes a C string would stop at the zero byte and open a shorter path than the one
  // checked here.
  if (file.find('\0') != std::string_view::npos)
    return tl::make_unexpected(std::string("FILE holds a zero byte"));
  if (file.starts_with('/'))
    return tl::make_unexpected(
        std::string("FILE is absolute; it must lie in the manifest's folder"));
  // Whole parts are compared, so "a..b" passes, while "a/../b" is refused even though it would end
  // up inside the folder.
  for (std::string_view part : split(file, '/')) {
    if (part == "..")
      return tl::make_unexpected(std::string("FILE climbs out of the manifest's folder with '..'"));
  }
  return {};
}

}  // namespace

tl::expected<Manifest, std::string> parse_manifest(
    std::string_view name, std::string_view text, const quillmoor::dat::QetEntryOptions& defaults) {
  Manifest manifest;
  std::size_t line_number = 0;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    // Counted before comments and blank lines are skipped, so that errors give the line an editor
    // shows.
    ++line_number;
    if (line.ends_with('\r')) line.remove_suffix(1);
    const auto fail = [&](std::string_view problem) {
      return tl::make_unexpected(fmt::format("{}:{}: {}", name, line_number, problem));
    };
    // Looks at the line before unescaping: a label that begins with '#' is written "\#" and gets
    // past this test.
    if (line.empty() || line.starts_with('#')) continue;

    // Splitting comes before unescaping, or a tab that was escaped within a field would divide it.
    const std::vector<std::string_view> raw = split(line, '\t');
    if (raw.size() != 1 && raw.size() != 4) {
      return fail(fmt::format(
          "expected NAMESPACE<TAB>ID<TAB>FLAGS<TAB>FILE or NAMESPACE alone, found {} fields",
          raw.size()));
    }
    auto label = unescape(raw[0]);
    if (!label) return fail(label.error());
    if (auto ns = quillmoor::dat::ResourceNamespace::create(*label); !ns)
      return fail(ns.error().message());
    if (raw.size() == 1) {
      manifest.empty_namespaces.push_back(std::move(*label));
      continue;
    }
    auto id = parse_file_id(raw[1]);
    if (!id) return fail(id.error());
    // Each line starts again from `defaults`; flags do not carry over from the line before.
    auto options = parse_flags(raw[2], defaults);
    if (!options) return fail(options.error());
    auto file = unescape(raw[3]);
    if (!file) return fail(file.error());
    if (file->empty()) return fail("FILE is empty");
    // Checks the unescaped text, since that is what the entry keeps as its file.
    if (auto refused = refuse_leaving_the_folder(*file); !refused) return fail(refused.error());
    manifest.entries.push_back(ManifestEntry{std::move(*label), *id, std::move(*file), *options});
  }
  return manifest;
}

std::string format_manifest(const Manifest& manifest) {
  std::string out(kHeader);
  // Namespaces without entries come first, wherever they stood in a manifest that was read; the
  // order among entries is kept.
  for (const std::string& label : manifest.empty_namespaces) {
    append_escaped(out, label);
    out.push_back('\n');
  }
  for (const ManifestEntry& entry : manifest.entries) {
    append_escaped(out, entry.namespace_label);
    out += fmt::format("\t0x{:08X}\t{}\t", entry.file_id, entry_flags_text(entry.options));
    append_escaped(out, entry.file);
    out.push_back('\n');
  }
  return out;
}

namespace {

bool is_ascii_digit_1_to_9(char c) { return c >= '1' && c <= '9'; }

// Windows opens a device, not a file, for these names in any folder, with or without an extension
// and with spaces before the dot: "nul.txt" and "COM1 .log" are devices too.
bool is_device_name(std::string_view part) {
  // Cut at the first dot, not the last: "nul.tar.gz" has the stem "nul".
  std::string_view stem = part.substr(0, part.find('.'));
  while (stem.ends_with(' ')) stem.remove_suffix(1);
  std::string upper(stem);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") return true;
  if (!upper.starts_with("COM") && !upper.starts_with("LPT")) return false;
  // "COM1" leaves "1" and is a device; "COM10" leaves two digits and "COM" leaves nothing, so
  // neither is.
  const std::string_view number = std::string_view(upper).substr(3);
  // Superscript one, two and three count as digits there.
  return (number.size() == 1 && is_ascii_digit_1_to_9(number[0])) || number == "\xC2\xB9" ||
         number == "\xC2\xB2" || number == "\xC2\xB3";
}

// Characters no Windows file name holds.
bool is_unfit_for_windows(char c) {
  // Without the cast, the bytes of non-ASCII UTF-8 would be negative where char is signed, and
  // would count as control characters.
  return static_cast<unsigned char>(c) < 0x20 ||
         std::string_view(R"(<>:"\|?*)").find(c) != std::string_view::npos;
}

}  // namespace

std::string entry_path(std::string_view namespace_label, std::uint32_t file_id) {
  std::string out;
  for (std::string_view part : split(namespace_label, '/')) {
    // A lone '%' cannot be mistaken for a part of the label, because a '%' in a label is written
    // "%25".
    if (part.empty()) out.push_back('%');
    const bool device = is_device_name(part);
    for (std::size_t i = 0; i < part.size(); ++i) {
      const char c = part[i];
      // Windows drops a trailing dot or space, so "a." would land in "a".
      const bool last = i + 1 == part.size();
      // Escaping the first letter is enough to break a device name: "con.txt" becomes "%63on.txt".
      // "a." becomes "a%2E", and ".." becomes "%2E%2E".
      if (c == '%' || (c == '.' && (i == 0 || last)) || (c == ' ' && last) ||
          is_unfit_for_windows(c) || (i == 0 && device)) {
        out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
      } else if (i == 0 && part.starts_with("0x")) {
        out += "%30";  // entry files start so: a folder never takes an entry's name
      } else {
        out.push_back(c);
      }
    }
    out.push_back('/');
  }
  out += fmt::format("0x{:08X}", file_id);
  return out;
}

}  // namespace qetpack
