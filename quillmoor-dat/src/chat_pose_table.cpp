#include "quillmoor_dat/chat_pose_table.h"

#include <algorithm>
#include <functional>

#include "quillmoor_dat/internal/chat_pose_table.h"
#include "quillmoor_dat/internal/client_text.h"

namespace quillmoor::dat {
namespace {

constexpr std::uint32_t kLengthWidth = 2;  // every string has a 2-byte length
constexpr std::uint64_t kAlignment = 4;    // and zero padding up to a multiple of 4 after it

// Reads through a reader whose position 0 is the table's first byte, so that padding is measured
// from the table start wherever the table lies in the caller's data.
class TableDecoder {
 public:
  // copy_plain: texts that decode to themselves are copied into `store` instead of viewing
  // `reader`'s data, for callers whose data the store does not own.
  TableDecoder(BinaryReader& reader, TextStore& store, bool copy_plain) noexcept
      : reader_(reader), store_(store), copy_plain_(copy_plain) {}

  BinResult<std::unique_ptr<ChatPoseTableParts>> decode() {
    auto parts = std::make_unique<ChatPoseTableParts>();
    RecordCursor in(reader_, "ChatPoseTable");
    parts->id = in.u32("id");

    const std::uint16_t pose_count = in.u16("chat_pose_hash");
    in.bytes<2>("chat_pose_hash");  // a word that carries nothing we use
    parts->poses = TextHashMap<std::string_view>(backed_count(pose_count, kPoseEntryMin));
    for (std::uint32_t i = 0; i < pose_count; ++i) {
      const std::string_view token = text(in, "chat_pose_hash");
      const std::string_view pose = text(in, "chat_pose_hash");
      if (in.failed()) break;
      parts->poses.insert_or_assign(token, pose);
    }

    const std::uint16_t emote_count = in.u16("chat_emote_hash");
    in.bytes<2>("chat_emote_hash");
    parts->emotes = TextHashMap<ChatEmoteData>(backed_count(emote_count, kEmoteEntryMin));
    for (std::uint32_t i = 0; i < emote_count; ++i) {
      const std::string_view pose = text(in, "chat_emote_hash");
      if (in.failed()) break;
      RecordCursor data_in(reader_, "ChatEmoteData");
      ChatEmoteData data;
      data.my_emote = text(data_in, "my_emote");
      data.other_emote = text(data_in, "other_emote");
      in.fail_within(data_in.take_error(), "chat_emote_hash");
      if (in.failed()) break;
      parts->emotes.insert_or_assign(pose, data);
    }
    if (auto error = in.take_error()) return tl::make_unexpected(std::move(*error));
    return parts;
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

  // One string, then the padding after it: a failed skip belongs to the string it follows. The
  // skip never checks the end; the next read does. Empty once `in` has failed.
  std::string_view text(RecordCursor& in, std::string_view field,
                        SourceLocation where = SourceLocation::current()) {
    const std::string_view bytes = in.prefixed(kLengthWidth, field, where);
    in.align(kAlignment, field, where);
    if (in.failed()) return {};
    std::string_view out = decode_client_text_view(bytes, store_);
    if (copy_plain_ && !out.empty() && in_reader_data(out)) out = store_.keep(out);
    return out;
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

ChatPoseTable::ChatPoseTable(std::unique_ptr<ChatPoseTableParts> parts) noexcept
    : parts_(std::move(parts)) {}
ChatPoseTable::ChatPoseTable(ChatPoseTable&&) noexcept = default;
ChatPoseTable& ChatPoseTable::operator=(ChatPoseTable&&) noexcept = default;
ChatPoseTable::~ChatPoseTable() = default;

std::uint32_t ChatPoseTable::id() const noexcept { return parts_->id; }
std::size_t ChatPoseTable::pose_count() const noexcept { return parts_->poses.size(); }
std::size_t ChatPoseTable::emote_count() const noexcept { return parts_->emotes.size(); }

std::optional<std::string_view> ChatPoseTable::find_pose(std::string_view token) const noexcept {
  const std::string_view* pose = parts_->poses.find(token);
  if (pose == nullptr) return std::nullopt;
  return *pose;
}

std::optional<ChatEmoteData> ChatPoseTable::find_emotes(std::string_view pose) const noexcept {
  const ChatEmoteData* emotes = parts_->emotes.find(pose);
  if (emotes == nullptr) return std::nullopt;
  return *emotes;
}

void ChatPoseTable::for_each_pose(
    const std::function<void(std::string_view token, std::string_view pose)>& visit) const {
  parts_->poses.for_each(visit);
}

void ChatPoseTable::for_each_emote(
    const std::function<void(std::string_view pose, const ChatEmoteData& emotes)>& visit) const {
  parts_->emotes.for_each(visit);
}

std::unique_ptr<ChatPoseTableParts> take_parts(ChatPoseTable&& table) noexcept {
  return std::move(table.parts_);
}

BinResult<ChatPoseTable> decode_chat_pose_table(ByteBuffer bytes) {
  auto store = std::make_shared<TextStore>(std::move(bytes));
  BinaryReader reader(store->source());
  auto parts = TableDecoder(reader, *store, /*copy_plain=*/false).decode();
  if (!parts) return tl::make_unexpected(std::move(parts.error()));
  (*parts)->texts = std::move(store);
  return ChatPoseTable(std::move(*parts));
}

BinResult<ChatPoseTable> read_chat_pose_table(BinaryReader& reader) {
  const std::uint64_t start = reader.position();
  const auto data = reader.data();
  // The caller's reader stays untouched until the whole table has decoded, so a failure leaves it
  // at the start with no restore step to forget.
  BinaryReader table_reader(start >= data.size() ? std::span<const std::byte>{}
                                                 : data.subspan(static_cast<std::size_t>(start)));
  auto store = std::make_shared<TextStore>();
  auto parts = TableDecoder(table_reader, *store, /*copy_plain=*/true).decode();
  if (!parts) return tl::make_unexpected(std::move(parts.error()));
  (*parts)->texts = std::move(store);
  reader.set_position(start + table_reader.position());
  return ChatPoseTable(std::move(*parts));
}

}  // namespace quillmoor::dat
