#include "quillmoor_dat/chat_pose_table.h"

#include <algorithm>
#include <cerrno>
#include <functional>
#include <optional>

#include "quillmoor_dat/client_text.h"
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
    if (auto error = in.take_error()) return tl::make_unexpected(std::move(*error));
    const std::size_t pose_room = backed_count(pose_count, kPoseEntryMin);
    if (auto reserved = store_.reserve(room(pose_room)); !reserved) {
      return tl::make_unexpected(BinReadError::io(std::move(reserved.error())));
    }
    parts->poses = map<TextRef>(pose_room);
    for (std::uint32_t i = 0; i < pose_count && !out_of_room(); ++i) {
      const TextRef token = text(in, "chat_pose_hash");
      const TextRef pose = text(in, "chat_pose_hash");
      if (in.failed()) break;
      insert(parts->poses, token, pose);
    }

    const std::uint16_t emote_count = in.u16("chat_emote_hash");
    in.bytes<2>("chat_emote_hash");
    if (!in.failed()) parts->emotes = map<EmoteRefs>(backed_count(emote_count, kEmoteEntryMin));
    for (std::uint32_t i = 0; i < emote_count && !in.failed() && !out_of_room(); ++i) {
      const TextRef pose = text(in, "chat_emote_hash");
      if (in.failed()) break;
      RecordCursor data_in(reader_, "ChatEmoteData");
      EmoteRefs data;
      data.my_emote = text(data_in, "my_emote");
      data.other_emote = text(data_in, "other_emote");
      in.fail_within(data_in.take_error(), "chat_emote_hash");
      if (in.failed()) break;
      insert(parts->emotes, pose, data);
    }
    if (auto error = in.take_error()) return tl::make_unexpected(std::move(*error));
    if (out_of_room()) return tl::make_unexpected(BinReadError::io(IoError::from_errno(ENOMEM)));
    return parts;
  }

 private:
  // The smallest an entry can be: each string is a 2-byte length padded to 4 bytes.
  static constexpr std::size_t kPoseEntryMin = 2 * 4;
  static constexpr std::size_t kEmoteEntryMin = 3 * 4;
  static constexpr std::uint16_t kMaxCount = 0xFFFF;

  // Room for the declared count, but never for more entries than the remaining data can hold (less
  // the final padding, which may be missing): a hostile count on a short table asks for little.
  std::size_t backed_count(std::uint16_t declared, std::size_t entry_min) const noexcept {
    return std::min<std::size_t>(declared, (reader_.remaining() + 3) / entry_min + 1);
  }

  // The arena bound, once the token count is known: both maps (the pose names' count is not known
  // yet, so as many as the data can hold), the room left for the layers above, and every text
  // decoded into the store, which is at most max_decoded_size of the bytes it comes from.
  std::size_t room(std::size_t pose_room) const noexcept {
    const std::size_t emote_room =
        std::min<std::size_t>(kMaxCount, (reader_.remaining() + 3) / kEmoteEntryMin + 1);
    return TextHashMap<TextRef>::room_for(pose_room) +
           TextHashMap<EmoteRefs>::room_for(emote_room) +
           Arena::room_for<std::uint64_t>(pose_room * (ChatPoseTableParts::kRoomPerToken / 8)) +
           max_decoded_size(reader_.data().size());
  }

  template <typename V>
  TextHashMap<V> map(std::size_t room) {
    auto made = TextHashMap<V>::in(store_.arena(), room);
    if (!made) {
      exhausted_ = true;
      return {};
    }
    return std::move(*made);
  }

  template <typename V>
  void insert(TextHashMap<V>& map, TextRef key, const V& value) {
    // The map has room for every entry the data can hold, so this fails only if that proof fails.
    if (!map.insert_or_assign(key, store_.view(key), value, store_)) exhausted_ = true;
  }

  bool out_of_room() const noexcept { return exhausted_; }

  // One string, then the padding after it: a failed skip belongs to the string it follows. The
  // skip never checks the end; the next read does. Empty once `in` has failed.
  TextRef text(RecordCursor& in, std::string_view field,
               SourceLocation where = SourceLocation::current()) {
    const std::string_view bytes = in.prefixed(kLengthWidth, field, where);
    in.align(kAlignment, field, where);
    if (in.failed() || exhausted_) return {};
    std::optional<std::string_view> out = decode_client_text_view(bytes, store_);
    if (out && copy_plain_ && !out->empty() && in_reader_data(*out)) out = store_.keep(*out);
    if (!out) {
      exhausted_ = true;
      return {};
    }
    return store_.ref(*out);
  }

  bool in_reader_data(std::string_view text) const noexcept {
    const auto data = reader_.data();
    const auto* p = reinterpret_cast<const std::byte*>(text.data());
    return std::less_equal<>{}(data.data(), p) && std::less<>{}(p, data.data() + data.size());
  }

  BinaryReader& reader_;
  TextStore& store_;
  bool copy_plain_;
  bool exhausted_ = false;  // the store or a map had no room: the reservation's proof failed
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
  const auto* entry = parts_->poses.find(token, *parts_->texts);
  if (entry == nullptr) return std::nullopt;
  return parts_->texts->view(entry->value);
}

std::optional<ChatEmoteData> ChatPoseTable::find_emotes(std::string_view pose) const noexcept {
  const auto* entry = parts_->emotes.find(pose, *parts_->texts);
  if (entry == nullptr) return std::nullopt;
  return ChatEmoteData{parts_->texts->view(entry->value.my_emote),
                       parts_->texts->view(entry->value.other_emote)};
}

void ChatPoseTable::for_each_pose(
    const std::function<void(std::string_view token, std::string_view pose)>& visit) const {
  const TextStore& texts = *parts_->texts;
  for (const auto& e : parts_->poses.entries()) visit(texts.view(e.key), texts.view(e.value));
}

void ChatPoseTable::for_each_emote(
    const std::function<void(std::string_view pose, const ChatEmoteData& emotes)>& visit) const {
  const TextStore& texts = *parts_->texts;
  for (const auto& e : parts_->emotes.entries()) {
    visit(texts.view(e.key),
          ChatEmoteData{texts.view(e.value.my_emote), texts.view(e.value.other_emote)});
  }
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
