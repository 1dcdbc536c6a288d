/*
 * Pins the exact bytes of the JSON output: names that may not be valid text, and arrays written
 * item by item into a string.
 */
#include "formats/json_out.h"

#include <gtest/gtest.h>

#include <string>

namespace qetpack {
namespace {

TEST(JsonOutSetName, TextAloneUnlessItLosesBytes) {
  // Zeros that only pad the end lose nothing, so no hex appears; an x after the first zero would
  // vanish, so path_hex spells all 32 bytes as 64 digits.
  const std::string field = "ns" + std::string(30, '\0');  // a namespace field as stored
  struct Case {
    std::string bytes;
    std::string json;
  } const cases[] = {
      {"content/a.qet", R"({"path":"content/a.qet"})"},
      {"", R"({"path":""})"},
      {field, R"({"path":"ns"})"},
      {"bad\xFF.qet", "{\"path\":\"bad\xEF\xBF\xBD.qet\",\"path_hex\":\"626164ff2e716574\"}"},
      {std::string("ns\0x", 4) + std::string(28, '\0'),
       R"({"path":"ns","path_hex":"6e730078)" + std::string(56, '0') + R"("})"},
      {"tab\there", R"({"path":"tab\there"})"},
  };
  for (const Case& c : cases) {
    Json object;
    set_name(object, "path", c.bytes);
    std::string out;
    append_json(out, object);
    EXPECT_EQ(out, c.json) << c.json;
  }
}

TEST(JsonOutItems, OneItemALineWithJsonEscapes) {
  std::string out = "[";
  // The caller writes the opening bracket; append puts the separator before its item, so kClose
  // can follow the last one without a stray comma.
  JsonItems items;
  items.append(out, Json("say \"hi\"\\\x01"));
  items.append(out, Json{{"n", 1}});
  out.append(JsonItems::kClose);
  EXPECT_EQ(out, "[\n\"say \\\"hi\\\"\\\\\\u0001\",\n{\"n\":1}\n]");
}

}  // namespace
}  // namespace qetpack
