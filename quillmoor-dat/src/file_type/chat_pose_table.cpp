#include "quillmoor_dat/chat_pose_table.h"

#include <functional>
#include <optional>

#include "quillmoor_dat/pstring.h"

namespace quillmoor::dat {
namespace {

constexpr std::string_view kTable = "ChatPoseTable";
constexpr std::string_view kEmoteData = "ChatEmoteData";

// How a string read failed. The per-string path returns this instead of a BinResult: the error value
// is large, and carrying it through every string cost more than the decoding did.
enum class Fault { None, EndOfData, SeekOverflow };

BinReadError to_error(Fault fault) {
  return fault == Fault::SeekOverflow ? BinReadError::io(IoError::invalid_seek()) : BinReadError::eof();
}

// Reads through a reader whose position 0 is the table's first byte, so that padding is measured from
// the table start wherever the table lies in the caller's data.
class TableDecoder {
 public:
  // copy_plain: texts that decode to themselves are copied into `store` instead of viewing `reader`'s
  // data, for callers whose data the store does not own.
  TableDecoder(BinaryReader& reader, TextStore& store, bool copy_plain) noexcept
      : reader_(reader), store_(store), copy_plain_(copy_plain) {}

  BinResult<ChatPoseTable> decode() {
    ChatPoseTable table;
    auto id = reader_.read_u32();
    if (!id) return tl::make_unexpected(std::move(id.error()).with_field("id", kTable));
    table.id = *id;

    const auto pose_count = read_count();
    if (!pose_count) return tl::make_unexpected(BinReadError::eof().with_field("chat_pose_hash", kTable));
    table.chat_pose_hash = TextHashMap<std::string_view>(backed_count(*pose_count, kPoseEntryMin));
    for (std::uint32_t i = 0; i < *pose_count; ++i) {
      std::string_view token, pose;
      if (const Fault f = read_text(token); f != Fault::None) {
        return tl::make_unexpected(to_error(f).with_field("chat_pose_hash", kTable));
      }
      if (const Fault f = read_text(pose); f != Fault::None) {
        return tl::make_unexpected(to_error(f).with_field("chat_pose_hash", kTable));
      }
      table.chat_pose_hash.insert_or_assign(token, pose);
    }

    const auto emote_count = read_count();
    if (!emote_count) return tl::make_unexpected(BinReadError::eof().with_field("chat_emote_hash", kTable));
    table.chat_emote_hash = TextHashMap<ChatEmoteData>(backed_count(*emote_count, kEmoteEntryMin));
    for (std::uint32_t i = 0; i < *emote_count; ++i) {
      std::string_view pose;
      ChatEmoteData data;
      if (const Fault f = read_text(pose); f != Fault::None) {
        return tl::make_unexpected(to_error(f).with_field("chat_emote_hash", kTable));
      }
      if (const Fault f = read_text(data.my_emote); f != Fault::None) {
        return tl::make_unexpected(
            to_error(f).with_field("my_emote", kEmoteData).with_field("chat_emote_hash", kTable));
      }
      if (const Fault f = read_text(data.other_emote); f != Fault::None) {
        return tl::make_unexpected(
            to_error(f).with_field("other_emote", kEmoteData).with_field("chat_emote_hash", kTable));
      }
      table.chat_emote_hash.insert_or_assign(pose, data);
    }
    return table;
  }

 private:
  // The smallest an entry can be: each string is a 2-byte length padded to 4 bytes.
  static constexpr std::size_t kPoseEntryMin = 2 * 4;
  static constexpr std::size_t kEmoteEntryMin = 3 * 4;

  // Room for the declared count, but never for more entries than the remaining data can hold (less
  // the final padding, which may be missing): a hostile count on a short table asks for little.
  std::size_t backed_count(std::uint16_t declared, std::size_t entry_min) const noexcept {
    return std::min<std::size_t>(declared, (reader_.remaining() + 3) / entry_min + 1);
  }

  // A map's entry count and the word after it, which carries nothing we use; nothing when the data
  // ends inside either.
  std::optional<std::uint16_t> read_count() {
    if (reader_.remaining() < 4) return std::nullopt;
    const std::byte* p = reader_.data().data() + reader_.position();
    reader_.set_position(reader_.position() + 4);
    return static_cast<std::uint16_t>(std::to_integer<std::uint16_t>(p[0]) |
                                      std::to_integer<std::uint16_t>(p[1]) << 8);
  }

  // One string with a 2-byte length, then the padding after it: a failed skip belongs to the string
  // it follows. The skip never checks the end; the next read does.
  Fault read_text(std::string_view& out) {
    const auto bytes = take_pstring_bytes(reader_, 2);
    if (!bytes) return Fault::EndOfData;
    out = decode_client_text_view(*bytes, store_);
    if (copy_plain_ && !out.empty() && in_reader_data(out)) out = store_.keep(out);
    const std::uint64_t pos = reader_.position();
    const std::uint64_t padded = (pos + 3) & ~std::uint64_t{3};
    if (padded < pos) return Fault::SeekOverflow;
    reader_.set_position(padded);
    return Fault::None;
  }

  bool in_reader_data(std::string_view text) const noexcept {
    const auto data = reader_.data();
    const auto* p = reinterpret_cast<const std::byte*>(text.data());
    return std::less_equal<>{}(data.data(), p) && std::less<>{}(p, data.data() + data.size());
  }

  BinaryReader& reader_;
  TextStore& store_;
  bool copy_plain_;
};

}  // namespace

BinResult<ChatPoseTable> decode_chat_pose_table(ByteBuffer bytes) {
  auto store = std::make_shared<TextStore>(std::move(bytes));
  BinaryReader reader(store->source());
  auto table = TableDecoder(reader, *store, /*copy_plain=*/false).decode();
  if (!table) return table;
  table->texts = std::move(store);
  return table;
}

BinResult<ChatPoseTable> read_chat_pose_table(BinaryReader& reader) {
  const std::uint64_t start = reader.position();
  const auto data = reader.data();
  // The caller's reader stays untouched until the whole table has decoded, so a failure leaves it
  // at the start with no restore step to forget.
  BinaryReader table_reader(start >= data.size() ? std::span<const std::byte>{}
                                                 : data.subspan(static_cast<std::size_t>(start)));
  auto store = std::make_shared<TextStore>();
  auto table = TableDecoder(table_reader, *store, /*copy_plain=*/true).decode();
  if (!table) return table;
  table->texts = std::move(store);
  reader.set_position(start + table_reader.position());
  return table;
}

}  // namespace quillmoor::dat
