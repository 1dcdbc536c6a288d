/*
 * Turns rows of UTF-8 text into a decoded pose table by way of its binary form: the writer encodes
 * the rows, and the decoder reads the result back under `options`, which have no part in the
 * writing. A table the writer refuses ends in std::runtime_error.
 */
#include "quillmoor_testing/pose_table.h"

#include <span>
#include <string>

#include "quillmoor_dat/byte_buffer.h"
#include "quillmoor_dat/chat_pose_table_writer.h"
#include "quillmoor_dat/client_text.h"
#include "quillmoor_testing/must.h"

namespace quillmoor::testing {

dat::ChatPoseTable pose_table(const std::vector<TokenRow>& tokens,
                              const std::vector<PoseRow>& poses,
                              dat::ChatPoseTableOptions options) {
  using dat::encode_client_text;
  dat::ChatPoseTableWriter writer;
  for (const TokenRow& t : tokens)
    writer.add_token(encode_client_text(t.token), encode_client_text(t.pose));
  for (const PoseRow& p : poses) {
    writer.add_pose(encode_client_text(p.pose), encode_client_text(p.my_emote),
                    encode_client_text(p.other_emote));
  }
  auto built = writer.build();
  if (!built) throw std::runtime_error(built.error().message());
  const std::string bytes = std::move(*built);
  // `bytes` ends with this call, so the returned table must not view it; hence a buffer from
  // copy_of.
  return must(dat::decode_chat_pose_table(
      quillmoor::testing::must(
          dat::ByteBuffer::copy_of(std::as_bytes(std::span(bytes.data(), bytes.size())))),
      options));
}

}  // namespace quillmoor::testing
