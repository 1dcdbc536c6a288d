// The chat pose table exactly as stored: Text, its entries, Table, and its decoding and encoding.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <pybind11/stl.h>

#include "module.h"
#include "quillmoor_dat/client_text.h"
#include "quillmoor_dat/raw_chat_pose_table.h"

namespace quillmoor::python {

namespace {

using content::ChainError;
using dat::RawChatPoseString;

// ----- table

// One stored string: its bytes as stored and the padding after them (empty: zeros).
struct Text {
  // Both strings are raw bytes that may hold NULs, so keep their lengths with them and never pass
  // them on as C strings.
  std::string stored;
  std::string padding;

  // Decodes afresh on each call and caches nothing, so .text and str() follow the stored bytes.
  std::string decoded() const {
    std::string out;
    quillmoor::dat::decode_client_text(stored, out);
    return out;
  }
};

// For error messages: 1 gives "1 byte", while 0 and 2 give "0 bytes" and "2 bytes".
std::string bytes_text(std::size_t n) { return fmt::format("{} byte{}", n, n == 1 ? "" : "s"); }

// An empty view counts as all zero, since the search finds no other byte in it.
bool all_zero(std::string_view bytes) {
  return bytes.find_first_not_of('\0') == std::string_view::npos;
}

// Padding without the zeros it ends in, which an encoder writes anyway.
Text text_of(const RawChatPoseString& s) {
  // Only the zeros at the end go: the padding 00 01 00 has its last non-zero byte at index 1, so
  // the first two bytes are kept. Padding of zeros alone becomes empty, which makes a decoded text
  // equal to one built from its stored bytes with no padding given.
  const std::size_t kept = s.padding.find_last_not_of('\0');
  // Copies both parts, because the raw strings are only views and the Text must outlive the input
  // they point into.
  return Text{std::string(s.bytes),
              std::string(s.padding.substr(0, kept == std::string_view::npos ? 0 : kept + 1))};
}

// A str is stored as the client reads it back; bytes are stored as they are; a Text as it says.
Text text_from(const py::handle& value) {
  // Gives a copy with its padding, where the bytes and str branches below leave the padding empty
  // and so ask for zeros.
  if (py::isinstance<Text>(value)) return value.cast<Text>();
  if (py::isinstance<py::bytes>(value)) return Text{value.cast<std::string>(), {}};
  if (py::isinstance<py::str>(value)) {
    // The UTF-8 buffer belongs to the str object and is read only while the caller holds it; the
    // encoder's result is a string of its own. Passing the size keeps embedded NULs. A str with a
    // lone surrogate has no UTF-8 form, so Python's own error is raised.
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
    if (utf8 == nullptr) throw py::error_already_set();
    return Text{quillmoor::dat::encode_client_text(std::string_view(utf8, size)), {}};
  }
  throw py::type_error("a table field is a str, bytes or quillmoor.Text");
}

struct TokenEntry {
  Text token;
  Text pose;
};
struct PoseEntry {
  Text pose;
  Text my_emote;
  Text other_emote;
};

// The decoder's result in plain C++ types. It holds no Python object, so it can be filled and
// destroyed without the GIL; the binding moves it into a Table once the GIL is held again.
struct DecodedTable {
  std::uint32_t id = 0x0E000007;
  std::uint16_t tokens_word = 0;
  std::uint16_t poses_word = 0;
  std::vector<TokenEntry> tokens;
  std::vector<PoseEntry> poses;
  std::optional<std::string> tail;  // in place of the last string's padding; nothing: zeros
};

// The Python object: lists of entries the caller may change in place.
struct Table {
  // The same defaults as DecodedTable and the Python constructor; change all three together.
  std::uint32_t id = 0x0E000007;
  std::uint16_t tokens_word = 0;
  std::uint16_t poses_word = 0;
  // These are references to Python lists: copying a Table shares its lists with the copy, and any
  // use of them needs the GIL.
  py::list tokens;
  py::list poses;
  std::optional<std::string> tail;
};

// Called without the GIL, so nothing here may create or touch a Python object. Raising is fine,
// since it throws a C++ exception that becomes a Python one only after the caller's scope has
// taken the GIL back.
DecodedTable decode_table(std::string_view bytes) {
  const auto span = std::as_bytes(std::span(bytes.data(), bytes.size()));
  auto raw = quillmoor::dat::decode_raw_chat_pose_table(span);
  // The decoder's own error becomes the cause beneath the context line added here.
  if (!raw) {
    raise(ErrorClass::Format,
          ChainError::from(raw.error()).context("failed to parse chat pose table"));
  }
  DecodedTable table;
  table.id = raw->id;
  table.tokens_word = raw->token_word;
  table.poses_word = raw->pose_word;
  table.tokens.reserve(raw->tokens.size());
  for (const auto& e : raw->tokens) table.tokens.push_back({text_of(e.token), text_of(e.pose)});
  table.poses.reserve(raw->poses.size());
  for (const auto& e : raw->poses)
    table.poses.push_back({text_of(e.pose), text_of(e.my_emote), text_of(e.other_emote)});
  // The tail stands for the last string's padding; it is kept only when it is not the zeros an
  // encoder would write anyway, so an edited table gets the padding its new last string needs.
  const std::string_view tail = *raw->tail;
  // The tail is a view into `bytes`, so the pointer difference is the offset where the last
  // string's own bytes stop. This holds only as long as the decoder hands out views of the input
  // and not copies.
  const std::size_t end = static_cast<std::size_t>(tail.data() - bytes.data());
  // The last entry's padding and the tail are the same bytes, so only the tail may keep them;
  // otherwise they would stay with this entry after it stops being the last.
  if (!table.poses.empty()) table.poses.back().other_emote.padding.clear();
  // Zeros up to the next multiple of 4 are the default: end 10 calls for 2 bytes, and end 12 for
  // 0, which is what the outer % 4 is for. Any other length or content is kept. An input that
  // stops at 10 with no padding gets an empty tail, which is not the same as no tail.
  if (!(tail.size() == (4 - end % 4) % 4 && all_zero(tail))) table.tail = std::string(tail);
  return table;
}

// Holds the GIL throughout, since it walks Python lists and borrows the strings inside their
// entries; another thread changing a list meanwhile could free what the views point to.
py::bytes encode_table(const Table& table) {
  // Borrows and does not copy: the Text passed in must outlive `raw`.
  const auto view = [](const Text& t) { return RawChatPoseString{t.stored, t.padding}; };
  quillmoor::dat::RawChatPoseTable raw;
  raw.id = table.id;
  raw.token_word = table.tokens_word;
  raw.pose_word = table.poses_word;
  // The views point into the entries, which the lists keep alive until the end.
  raw.tokens.reserve(py::len(table.tokens));
  for (const py::handle item : table.tokens) {
    // A list accepts any object from Python code, so this is the first place where its items are
    // checked.
    if (!py::isinstance<TokenEntry>(item))
      throw py::type_error("Table.tokens holds TokenEntry objects");
    // Must stay a reference to the entry inside the Python object. With a copy, the views pushed
    // below would dangle once this turn of the loop ends.
    const auto& e = item.cast<const TokenEntry&>();
    raw.tokens.push_back({view(e.token), view(e.pose)});
  }
  raw.poses.reserve(py::len(table.poses));
  for (const py::handle item : table.poses) {
    if (!py::isinstance<PoseEntry>(item))
      throw py::type_error("Table.poses holds PoseEntry objects");
    const auto& e = item.cast<const PoseEntry&>();
    raw.poses.push_back({view(e.pose), view(e.my_emote), view(e.other_emote)});
  }
  // An empty tail is still passed on, meaning no bytes after the last string; only an unset one
  // leaves the padding to the encoder.
  if (table.tail) raw.tail = *table.tail;
  auto bytes = quillmoor::dat::encode_raw_chat_pose_table(raw);
  if (!bytes) raise(ErrorClass::Format, ChainError(bytes.error().message()));
  return bytes_object(*bytes);
}

// A Text field; assigning a str or bytes converts it as encode_table would.
template <typename E>
void text_property(py::class_<E>& cls, const char* name, Text E::*member) {
  // The getter returns a copy, which loses nothing because a Text has no setters in Python. The
  // setter converts at once, so a value of the wrong type raises TypeError at the assignment and
  // not later in encode_table.
  cls.def_property(
      name, [member](const E& e) { return e.*member; },
      [member](E& e, const py::object& v) { e.*member = text_from(v); });
}

// Written as the constructor call that rebuilds the value, such as Text(b'ab', padding=b'\x01').
// It uses Python's repr of bytes and so needs the GIL.
std::string text_repr(const Text& t) {
  std::string out = "Text(" + py::repr(bytes_object(t.stored)).cast<std::string>();
  if (!t.padding.empty())
    out += ", padding=" + py::repr(bytes_object(t.padding)).cast<std::string>();
  return out + ")";
}

}  // namespace

void bind_table(py::module_& m) {
  // --- table
  auto text =
      py::class_<Text>(m, "Text",
                       "A table string as stored: its bytes (byte-order mark included) and the "
                       "padding after them when it is not zeros. str() and .text decode it as the "
                       "client does. Texts compare and hash by what is stored, so a Text never "
                       "equals a str: compare .text with a str.")
          .def(py::init([](py::bytes stored, py::bytes padding) {
                 Text t{stored.cast<std::string>(), padding.cast<std::string>()};
                 // The encoder would drop what does not fit; say so instead, as encode-table does.
                 const std::size_t room =
                     quillmoor::dat::chat_pose_padding_after(2 + t.stored.size());
                 // Padding shorter than the room, or none, is accepted; only an excess is refused,
                 // as a FormatError, which Python code can also catch as ValueError.
                 if (t.padding.size() > room) {
                   raise(ErrorClass::Format,
                         ChainError(fmt::format(
                             "padding gives {}, but a text of {} once stored leaves room for {} of "
                             "padding",
                             bytes_text(t.padding.size()), bytes_text(t.stored.size()),
                             bytes_text(room))));
                 }
                 return t;
               }),
               py::arg("stored"), py::arg("padding") = py::bytes())
          .def_static(
              "of", [](const py::str& s) { return text_from(s); }, py::arg("text"),
              "The stored form the client reads back as this text.")
          .def_property_readonly("stored", [](const Text& t) { return bytes_object(t.stored); })
          .def_property_readonly("padding", [](const Text& t) { return bytes_object(t.padding); })
          .def_property_readonly("text", [](const Text& t) { return text_object(t.decoded()); })
          .def("__str__", [](const Text& t) { return text_object(t.decoded()); })
          .def("__repr__", &text_repr)
          .def("__eq__",
               [](const Text& a, const py::object& b) -> py::object {
                 // Only a str draws the warning. If the caller's filters turn warnings into
                 // errors, the warning call returns non-zero and the exception is passed on.
                 if (!py::isinstance<Text>(b)) {
                   // Equal by what is stored, as bytes are, so never equal to a str; a script that
                   // asks would silently match nothing, so it is told.
                   if (py::isinstance<py::str>(b) &&
                       PyErr_WarnEx(PyExc_UserWarning,
                                    "a quillmoor.Text never equals a str: compare its .text with "
                                    "the str, or the Text with Text.of(str)",
                                    1) != 0)
                     throw py::error_already_set();
                   // Lets Python try the other operand's comparison and then fall back to
                   // identity, which makes == false for unrelated types.
                   return py::reinterpret_borrow<py::object>(Py_NotImplemented);
                 }
                 const Text& t = b.cast<const Text&>();
                 return py::bool_(a.stored == t.stored && a.padding == t.padding);
               })
          .def("__hash__", [](const Text& t) {
            // Hashes the same two fields that __eq__ compares, so equal texts hash alike. Neither
            // field can be set from Python, so the hash holds while a Text is a dict key; adding a
            // setter would break that.
            return py::hash(py::make_tuple(bytes_object(t.stored), bytes_object(t.padding)));
          });
  public_name(text);

  auto token_entry = py::class_<TokenEntry>(m, "TokenEntry", "A [tokens] entry: token and pose.");
  token_entry
      .def(py::init([](const py::object& token, const py::object& pose) {
             // Each argument goes through text_from, so str, bytes and Text may be mixed in one
             // entry.
             return TokenEntry{text_from(token), text_from(pose)};
           }),
           py::arg("token"), py::arg("pose"))
      .def("__repr__",
           [](const TokenEntry& e) {
             return fmt::format("TokenEntry({}, {})", text_repr(e.token), text_repr(e.pose));
           })
      .def("__eq__", [](const TokenEntry& a, const TokenEntry& b) {
        return a.token.stored == b.token.stored && a.token.padding == b.token.padding &&
               a.pose.stored == b.pose.stored && a.pose.padding == b.pose.padding;
      });
  text_property(token_entry, "token", &TokenEntry::token);
  text_property(token_entry, "pose", &TokenEntry::pose);
  public_name(token_entry);

  auto pose_entry =
      py::class_<PoseEntry>(m, "PoseEntry", "A [poses] entry: pose, my_emote and other_emote.");
  pose_entry
      .def(py::init([](const py::object& pose, const py::object& my, const py::object& other) {
             return PoseEntry{text_from(pose), text_from(my), text_from(other)};
           }),
           py::arg("pose"), py::arg("my_emote"), py::arg("other_emote"))
      .def("__repr__",
           [](const PoseEntry& e) {
             return fmt::format("PoseEntry({}, {}, {})", text_repr(e.pose), text_repr(e.my_emote),
                                text_repr(e.other_emote));
           })
      .def("__eq__", [](const PoseEntry& a, const PoseEntry& b) {
        const auto same = [](const Text& x, const Text& y) {
          return x.stored == y.stored && x.padding == y.padding;
        };
        return same(a.pose, b.pose) && same(a.my_emote, b.my_emote) &&
               same(a.other_emote, b.other_emote);
      });
  text_property(pose_entry, "pose", &PoseEntry::pose);
  text_property(pose_entry, "my_emote", &PoseEntry::my_emote);
  text_property(pose_entry, "other_emote", &PoseEntry::other_emote);
  public_name(pose_entry);

  auto table =
      py::class_<Table>(m, "Table",
                        "A chat pose table exactly as stored: entries in table order, repeated "
                        "keys included, so that encode_table() gives back the same bytes.")
          .def(py::init([](std::uint32_t id, std::uint16_t tokens_word, std::uint16_t poses_word,
                           const py::iterable& tokens, const py::iterable& poses,
                           std::optional<py::bytes> tail) {
                 // py::list shares an argument that is already a list and copies any other
                 // iterable into a new one. That is why the defaults below are tuples: each Table
                 // then gets lists of its own, where a default list would be shared by all of
                 // them. The items are not checked here.
                 Table t{id, tokens_word, poses_word, py::list(tokens), py::list(poses), {}};
                 if (tail) t.tail = tail->cast<std::string>();
                 return t;
               }),
               py::kw_only(), py::arg("id") = 0x0E000007u, py::arg("tokens_word") = 0,
               py::arg("poses_word") = 0, py::arg("tokens") = py::tuple(),
               py::arg("poses") = py::tuple(), py::arg("tail") = py::none())
          .def_readwrite("id", &Table::id)
          .def_readwrite("tokens_word", &Table::tokens_word,
                         "The word after the token map's count, which the client ignores.")
          .def_readwrite("poses_word", &Table::poses_word,
                         "The word after the pose map's count, which the client ignores.")
          .def_property(
              "tokens", [](const Table& t) { return t.tokens; },
              [](Table& t, const py::iterable& v) { t.tokens = py::list(v); },
              "TokenEntry objects in table order; a list to change in place.")
          .def_property(
              "poses", [](const Table& t) { return t.poses; },
              [](Table& t, const py::iterable& v) { t.poses = py::list(v); },
              "PoseEntry objects in table order; a list to change in place.")
          .def_property(
              "tail",
              [](const Table& t) -> py::object {
                // None and b"" differ: None asks for zero padding, b"" for nothing after the last
                // string.
                if (!t.tail) return py::none();
                return bytes_object(*t.tail);
              },
              [](Table& t, const std::optional<py::bytes>& v) {
                t.tail = v ? std::optional(v->cast<std::string>()) : std::nullopt;
              },
              "The bytes after the last string, in place of its padding; None: zero padding.")
          .def("__repr__", [](const Table& t) {
            return fmt::format("<quillmoor.Table id=0x{:08X} with {} tokens and {} poses>", t.id,
                               t.tokens.size(), t.poses.size());
          });
  public_name(table);

  m.def(
      "decode_table",
      [](const py::bytes& data) {
        // A view into the bytes object, which the call's argument keeps alive and which is
        // immutable, so it can be read without the GIL.
        const std::string_view bytes = data;
        std::optional<DecodedTable> decoded;
        {
          // Lets other threads run during the parse. The scope takes the GIL back on leaving, by
          // exception too, before the Python objects below are made.
          py::gil_scoped_release unlocked;
          decoded = decode_table(bytes);
        }
        // Filled by position, so the order must match Table's fields; the two lists have the same
        // type and swapping them would still compile.
        Table table{decoded->id, decoded->tokens_word, decoded->poses_word,
                    py::list(0), py::list(0),          std::move(decoded->tail)};
        // Moves each entry into a new object that Python owns, so the strings are not copied a
        // second time.
        for (auto& e : decoded->tokens) table.tokens.append(py::cast(std::move(e)));
        for (auto& e : decoded->poses) table.poses.append(py::cast(std::move(e)));
        return table;
      },
      py::arg("data"), "The chat pose table in `data`, exactly as stored.");
  m.def(
      "encode_table", [](const Table& table) { return encode_table(table); }, py::arg("table"),
      "The table's bytes; decode_table(encode_table(t)) gives t back.");
}

}  // namespace quillmoor::python
