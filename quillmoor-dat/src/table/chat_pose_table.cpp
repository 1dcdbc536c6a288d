#include "quillmoor_dat/chat_pose_table.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <functional>
#include <optional>

#include "quillmoor_dat/client_text.h"
#include "table/text_hash_map.h"
#include "table/text_store.h"
#include "table/chat_pose_format.h"

namespace quillmoor::dat {

struct EmoteRefs {
  TextRef my_emote;
  TextRef other_emote;
};

// Every ref in the maps points into `texts`, whose arena also holds the maps themselves and the
// room the caller asked for.
struct ChatPoseTableParts {
  std::uint32_t id = 0;
  TextHashMap<TextRef> tokens;    // token -> pose name
  TextHashMap<EmoteRefs> poses;   // pose name -> emote texts
  std::shared_ptr<TextStore> texts;
};

namespace {

namespace format = chat_pose_format;

// A map's inserts, each made a few entries after it is asked for, once the slot it reads has been
// fetched: the slots lie scattered, and inserts made at once would each wait for memory in turn.
// The order of the inserts is kept, so a repeated key's last value still counts.
template <typename V>
class DelayedInserts {
 public:
  // False when an insert made now failed for want of room.
  bool add(TextHashMap<V>& map, TextRef key, std::string_view key_text, const V& value,
           const TextStore& texts) noexcept {
    const std::uint64_t hash = hash_text(key_text);
    map.prefetch_slot(hash);
    Pending& at = pending_[added_ % kAhead];
    const bool made = added_ < kAhead || insert(map, at, texts);
    at = {key, hash, value};
    ++added_;
    return made;
  }
  // Makes every insert still waiting; false when one failed.
  bool flush(TextHashMap<V>& map, const TextStore& texts) noexcept {
    bool made = true;
    for (std::size_t i = added_ > kAhead ? added_ - kAhead : 0; i < added_; ++i)
      made = insert(map, pending_[i % kAhead], texts) && made;
    added_ = 0;
    return made;
  }

 private:
  static constexpr std::size_t kAhead = 8;
  struct Pending {
    TextRef key;
    std::uint64_t hash;
    V value;
  };
  static bool insert(TextHashMap<V>& map, const Pending& p, const TextStore& texts) noexcept {
    return map.insert_or_assign(p.key, texts.view(p.key), p.hash, p.value, texts);
  }

  std::array<Pending, kAhead> pending_{};
  std::size_t added_ = 0;
};

// Builds the maps as the walk reads the fields; strings decode into `store`.
class TableDecoder {
 public:
  // copy_plain: texts that decode to themselves are copied into `store` instead of viewing the
  // table's data, for callers whose data the store does not own.
  TableDecoder(std::span<const std::byte> table, std::shared_ptr<TextStore> store,
               ChatPoseTableOptions options, bool copy_plain,
               const std::function<void(ChatPoseTokens&)>* on_tokens = nullptr) noexcept
      : table_(table),
        store_(*store),
        owner_(std::move(store)),
        options_(options),
        copy_plain_(copy_plain),
        on_tokens_(on_tokens) {}

  // The parts, and where the table's last padding ends. `ready` as for the walk.
  template <typename Ready>
  BinResult<std::unique_ptr<ChatPoseTableParts>> decode(std::size_t& end, Ready&& ready) {
    parts_ = std::make_unique<ChatPoseTableParts>();
    parts_->texts = owner_;  // before on_tokens, whose room lies in it
    const auto tail = format::walk(table_, *this, ready);
    if (reserve_error_) return tl::make_unexpected(BinReadError::io(std::move(*reserve_error_)));
    if (!tail) return tl::make_unexpected(std::move(tail.error()));
    if (!exhausted_ && !pose_inserts_.flush(parts_->poses, store_)) exhausted_ = true;
    if (exhausted_) return tl::make_unexpected(BinReadError::io(IoError::from_errno(ENOMEM)));
    end = *tail + chat_pose_padding_after(*tail);
    return std::move(parts_);
  }
  BinResult<std::unique_ptr<ChatPoseTableParts>> decode(std::size_t& end) {
    return decode(end, [](std::size_t) noexcept { return true; });
  }

  // The walk's calls.
  void id(std::uint32_t id) { parts_->id = id; }
  void token_map(const format::MapHeader& header) {
    const std::size_t token_room = header.backed(format::kTokenEntryMin);
    const std::size_t tables = tables_room(token_room, header.remaining);
    if (auto reserved = store_.reserve(tables + max_decoded_size(table_.size()),
                                       options_.lean_texts ? tables : SIZE_MAX);
        !reserved) {
      reserve_error_ = std::move(reserved.error());
      exhausted_ = true;
      return;
    }
    parts_->tokens = map<TextRef>(token_room);
  }
  void token(const RawChatPoseString& token, const RawChatPoseString& pose) {
    const TextRef key = text(token);
    const TextRef value = text(pose);
    insert(token_inserts_, parts_->tokens, key, value);
  }
  void pose_map(const format::MapHeader& header) {
    if (!exhausted_ && !token_inserts_.flush(parts_->tokens, store_)) exhausted_ = true;
    if (exhausted_) return;
    if (on_tokens_ != nullptr && *on_tokens_) {
      ChatPoseTokens tokens(*parts_);
      (*on_tokens_)(tokens);
    }
    parts_->poses = map<EmoteRefs>(header.backed(format::kPoseEntryMin));
  }
  void pose(const RawChatPoseString& pose, const RawChatPoseString& my_emote,
            const RawChatPoseString& other_emote) {
    const TextRef key = text(pose);
    EmoteRefs data;
    data.my_emote = text(my_emote);
    data.other_emote = text(other_emote);
    insert(pose_inserts_, parts_->poses, key, data);
  }

 private:
  // The arena bound, once the token count is known, is this, the tables' part: both maps (the pose
  // names' count is not known yet, so as many as the data can hold) and the caller's room; then
  // every text decoded into the store, which is at most max_decoded_size of the bytes it comes
  // from.
  std::size_t tables_room(std::size_t token_room, std::size_t remaining) const noexcept {
    const std::size_t pose_room =
        format::backed_entries(format::kMaxCount, remaining, format::kPoseEntryMin);
    return TextHashMap<TextRef>::room_for(token_room) +
           TextHashMap<EmoteRefs>::room_for(pose_room) +
           Arena::room_for<std::uint64_t>((token_room * options_.room_per_token + 7) / 8);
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
  void insert(DelayedInserts<V>& inserts, TextHashMap<V>& map, TextRef key, const V& value) {
    // The map has room for every entry the data can hold, so this fails only if that proof fails.
    if (!exhausted_ && !inserts.add(map, key, store_.view(key), value, store_)) exhausted_ = true;
  }

  TextRef text(const RawChatPoseString& stored) {
    if (exhausted_) return {};
    std::optional<std::string_view> out = store_.decode(stored.bytes);
    if (out && copy_plain_ && !out->empty() && in_table(*out)) out = store_.keep(*out);
    if (!out) {
      exhausted_ = true;
      return {};
    }
    return store_.ref(*out);
  }

  bool in_table(std::string_view text) const noexcept {
    const auto* p = reinterpret_cast<const std::byte*>(text.data());
    return std::less_equal<>{}(table_.data(), p) && std::less<>{}(p, table_.data() + table_.size());
  }

  std::span<const std::byte> table_;
  TextStore& store_;
  std::shared_ptr<TextStore> owner_;
  ChatPoseTableOptions options_;
  bool copy_plain_;
  const std::function<void(ChatPoseTokens&)>* on_tokens_;
  std::unique_ptr<ChatPoseTableParts> parts_;
  DelayedInserts<TextRef> token_inserts_;
  DelayedInserts<EmoteRefs> pose_inserts_;
  std::optional<IoError> reserve_error_;
  bool exhausted_ = false;  // the store or a map had no room: the reservation's proof failed
};

// Finds one token's pose, then that pose's pose entry; a repeated key's last entry counts, as in
// the decoded maps. Texts are compared by their decode, and decoded only when they may match.
class TokenFinder {
 public:
  explicit TokenFinder(std::string_view token) noexcept : token_(token) {}

  void id(std::uint32_t) noexcept {}
  void token_map(const format::MapHeader&) noexcept {}
  void token(const RawChatPoseString& token, const RawChatPoseString& pose) {
    if (decodes_to(token.bytes, token_)) found_pose_ = pose.bytes;
  }
  void pose_map(const format::MapHeader&) {
    if (found_pose_) decode_client_text(*found_pose_, pose_);
  }
  void pose(const RawChatPoseString& pose, const RawChatPoseString& my_emote,
            const RawChatPoseString& other_emote) {
    if (found_pose_ && decodes_to(pose.bytes, pose_)) {
      my_emote_ = my_emote.bytes;
      other_emote_ = other_emote.bytes;
    }
  }

  // What was found, its texts decoded; the walk's bytes are not needed afterwards.
  std::optional<ChatPoseLookup> result() const {
    if (!found_pose_) return std::nullopt;
    ChatPoseLookup out{pose_, std::nullopt, std::nullopt};
    if (my_emote_) {
      decode_client_text(*my_emote_, out.my_emote.emplace());
      decode_client_text(*other_emote_, out.other_emote.emplace());
    }
    return out;
  }

 private:
  // Whether `stored` decodes to `wanted`. Without a byte order mark a text is windows-1252, whose
  // decode is never shorter than its bytes and, wherever a byte is not ASCII, longer: most texts
  // are ruled out by their size, and an ASCII `wanted` by the bytes alone.
  bool decodes_to(std::string_view stored, std::string_view wanted) {
    const auto first = stored.empty() ? 0 : static_cast<unsigned char>(stored[0]);
    const bool may_have_mark = first == 0xEF || first == 0xFF || first == 0xFE;
    if (!may_have_mark && stored.size() > wanted.size()) return false;
    if (const auto same = unchanged_client_text(stored)) return *same == wanted;
    scratch_.clear();
    decode_client_text(stored, scratch_);
    return scratch_ == wanted;
  }

  std::string_view token_;
  std::optional<std::string_view> found_pose_;  // stored bytes, in the walk's data
  std::string pose_;                            // its decode, once the tokens are done
  std::optional<std::string_view> my_emote_, other_emote_;
  std::string scratch_;
};

}  // namespace

ChatPoseTable::ChatPoseTable(std::unique_ptr<ChatPoseTableParts> parts) noexcept
    : parts_(std::move(parts)) {}
ChatPoseTable::ChatPoseTable(ChatPoseTable&&) noexcept = default;
ChatPoseTable& ChatPoseTable::operator=(ChatPoseTable&&) noexcept = default;
ChatPoseTable::~ChatPoseTable() = default;

std::uint32_t ChatPoseTable::id() const noexcept { return parts_->id; }
std::size_t ChatPoseTable::token_count() const noexcept { return parts_->tokens.size(); }
std::size_t ChatPoseTable::pose_count() const noexcept { return parts_->poses.size(); }

std::optional<std::string_view> ChatPoseTable::find_pose(std::string_view token) const noexcept {
  const auto* entry = parts_->tokens.find(token, *parts_->texts);
  if (entry == nullptr) return std::nullopt;
  return parts_->texts->view(entry->value);
}

std::optional<ChatTokenEntry> ChatPoseTable::find_token(std::string_view token) const noexcept {
  const auto* entry = parts_->tokens.find(token, *parts_->texts);
  if (entry == nullptr) return std::nullopt;
  return ChatTokenEntry{parts_->texts->view(entry->key), parts_->texts->view(entry->value)};
}

std::optional<ChatEmoteData> ChatPoseTable::find_emotes(std::string_view pose) const noexcept {
  const auto* entry = parts_->poses.find(pose, *parts_->texts);
  if (entry == nullptr) return std::nullopt;
  return ChatEmoteData{parts_->texts->view(entry->value.my_emote),
                       parts_->texts->view(entry->value.other_emote)};
}

void ChatPoseTable::for_each_token(
    const std::function<void(std::string_view token, std::string_view pose)>& visit) const {
  const TextStore& texts = *parts_->texts;
  for (const auto& e : parts_->tokens.entries()) visit(texts.view(e.key), texts.view(e.value));
}

void ChatPoseTable::for_each_pose(
    const std::function<void(std::string_view pose, const ChatEmoteData& emotes)>& visit) const {
  const TextStore& texts = *parts_->texts;
  for (const auto& e : parts_->poses.entries()) {
    visit(texts.view(e.key),
          ChatEmoteData{texts.view(e.value.my_emote), texts.view(e.value.other_emote)});
  }
}

ChatTokenEntry ChatPoseTable::token_entry(std::size_t index) const noexcept {
  return ChatPoseTokens(*parts_).token_entry(index);
}

std::size_t ChatPoseTokens::token_count() const noexcept { return parts_.tokens.size(); }

ChatTokenEntry ChatPoseTokens::token_entry(std::size_t index) const noexcept {
  const TextStore& texts = *parts_.texts;
  const auto& e = parts_.tokens.entries()[index];
  return {texts.view(e.key), texts.view(e.value)};
}

std::span<std::uint64_t> ChatPoseRoom::take_words(std::size_t n) noexcept {
  std::uint64_t* words = parts_.texts->arena().take_array<std::uint64_t>(n);
  if (words == nullptr) return {};
  return {words, n};
}

void ChatPoseRoom::give_back_words(std::size_t n) noexcept {
  parts_.texts->arena().give_back(n * sizeof(std::uint64_t));
}

std::span<std::uint32_t> ChatPoseRoom::take_indexes(std::size_t n) noexcept {
  std::uint32_t* indexes = parts_.texts->arena().take_array<std::uint32_t>(n);
  if (indexes == nullptr) return {};
  return {indexes, n};
}

void ChatPoseRoom::give_back_indexes(std::size_t n) noexcept {
  parts_.texts->arena().give_back(n * sizeof(std::uint32_t));
}

ChatPoseEntry ChatPoseTable::pose_entry(std::size_t index) const noexcept {
  const TextStore& texts = *parts_->texts;
  const auto& e = parts_->poses.entries()[index];
  return {texts.view(e.key), {texts.view(e.value.my_emote), texts.view(e.value.other_emote)}};
}

void ChatPoseTable::resolve_batch(std::span<const std::uint32_t> indexes,
                                  std::span<ChatTokenEntry> entries,
                                  std::span<std::optional<ChatEmoteData>> emotes) const noexcept {
  const TextStore& texts = *parts_->texts;
  const auto token_entries = parts_->tokens.entries();
  // A batch's lookups start all their memory reads before any of them waits, so the cache misses
  // overlap instead of queueing.
  constexpr std::size_t kBatch = 32;
  std::array<std::string_view, kBatch> pose_names;
  std::array<const TextHashMap<EmoteRefs>::Entry*, kBatch> found;
  for (std::size_t done = 0; done < indexes.size(); done += kBatch) {
    const std::size_t n = std::min(kBatch, indexes.size() - done);
    const std::uint32_t* batch = indexes.data() + done;
    for (std::size_t j = 0; j < n; ++j) __builtin_prefetch(&token_entries[batch[j]]);
    for (std::size_t j = 0; j < n; ++j) {
      const auto& e = token_entries[batch[j]];
      ChatTokenEntry& out = entries[done + j];
      out = {texts.view(e.key), texts.view(e.value)};
      pose_names[j] = out.pose;
      __builtin_prefetch(out.token.data());
      __builtin_prefetch(out.pose.data());
    }
    parts_->poses.find_batch(std::span(pose_names).first(n), std::span(found).first(n), texts,
                             [&texts](const TextHashMap<EmoteRefs>::Entry& e) {
                               __builtin_prefetch(texts.view(e.value.other_emote).data());
                             });
    for (std::size_t j = 0; j < n; ++j) {
      if (found[j] == nullptr) {
        emotes[done + j] = std::nullopt;
      } else {
        emotes[done + j] = ChatEmoteData{texts.view(found[j]->value.my_emote),
                                         texts.view(found[j]->value.other_emote)};
      }
    }
  }
}

BinResult<ChatPoseTable> decode_chat_pose_table(
    ByteBuffer bytes, ChatPoseTableOptions options,
    const std::function<void(ChatPoseTokens& tokens)>& on_tokens) {
  auto store = std::make_shared<TextStore>(std::move(bytes));
  std::size_t end = 0;
  auto parts =
      TableDecoder(store->source(), store, options, /*copy_plain=*/false, &on_tokens).decode(end);
  if (!parts) return tl::make_unexpected(std::move(parts.error()));
  return ChatPoseTable(std::move(*parts));
}

BinResult<ChatPoseTable> decode_chat_pose_table(
    ByteBuffer& bytes, FillProgress& progress, ChatPoseTableOptions options,
    const std::function<void(ChatPoseTokens& tokens)>& on_tokens) {
  // Whatever way this returns, the bytes are no longer read after it.
  struct LetGo {
    FillProgress& progress;
    ~LetGo() { progress.let_go(); }
  } let_go{progress};
  const std::span<const std::byte> table = progress.bytes();
  // Nothing to read yet: meanwhile, the far part of the buffer's memory. Should that fail, the
  // filler finds out before it writes there.
  (void)progress.commit_rest();
  auto store = std::make_shared<TextStore>(table);
  std::size_t end = 0;
  // While the bytes are on their way, the texts' next pages are committed rather than waited for.
  const auto ready = [&progress, &store](std::size_t bytes) {
    while (progress.would_wait(bytes) && store->arena().commit_ahead()) {
    }
    return progress.wait_for(bytes);
  };
  auto parts =
      TableDecoder(table, store, options, /*copy_plain=*/false, &on_tokens).decode(end, ready);
  if (!parts) return tl::make_unexpected(std::move(parts.error()));
  // Bytes past the table may still be on their way; the owner is handed over once they are not.
  if (!progress.wait_end()) return tl::make_unexpected(BinReadError::eof());
  store->adopt(std::move(bytes));
  return ChatPoseTable(std::move(*parts));
}

BinResult<std::optional<ChatPoseLookup>> look_up_chat_pose_token(std::span<const std::byte> table,
                                                                 std::string_view token) {
  TokenFinder finder(token);
  if (auto walked = format::walk(table, finder); !walked)
    return tl::make_unexpected(std::move(walked.error()));
  return finder.result();
}

BinResult<std::optional<ChatPoseLookup>> look_up_chat_pose_token(FillProgress& progress,
                                                                 std::string_view token) {
  struct LetGo {
    FillProgress& progress;
    ~LetGo() { progress.let_go(); }
  } let_go{progress};
  const std::span<const std::byte> table = progress.bytes();
  (void)progress.commit_rest();  // as the decode does, while nothing is there to read
  TokenFinder finder(token);
  auto walked = format::walk(table, finder,
                             [&progress](std::size_t bytes) { return progress.wait_for(bytes); });
  if (!walked) return tl::make_unexpected(std::move(walked.error()));
  if (!progress.wait_end()) return tl::make_unexpected(BinReadError::eof());
  return finder.result();
}

BinResult<ChatPoseTable> read_chat_pose_table(BinaryReader& reader) {
  const std::uint64_t start = reader.position();
  const auto data = reader.data();
  // The caller's reader stays untouched until the whole table has decoded, so a failure leaves it
  // at the start with no restore step to forget.
  const auto table = start >= data.size() ? std::span<const std::byte>{}
                                          : data.subspan(static_cast<std::size_t>(start));
  auto store = std::make_shared<TextStore>();
  std::size_t end = 0;
  auto parts = TableDecoder(table, store, {}, /*copy_plain=*/true).decode(end);
  if (!parts) return tl::make_unexpected(std::move(parts.error()));
  reader.set_position(start + end);
  return ChatPoseTable(std::move(*parts));
}

}  // namespace quillmoor::dat
