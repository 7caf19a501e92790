/*
 * Checks that RequestChannel stores fields exactly and gives them back in order after rewind. It
 * also checks that http_request acts only on a channel whose first field is kRequestTag. A channel
 * with any other first field comes back unchanged, while a tagged request with an unsupported verb
 * is consumed and leaves the channel reading empty.
 */
#include "net/request_channel.h"

#include <gtest/gtest.h>

#include <atomic>

#include "net/http_client.h"

namespace qqalbum {
namespace {

TEST(RequestChannel, FieldsComeBackExactlyAndAnEmptyChannelReadsEmpty) {
  RequestChannel channel;
  // Built with an explicit length of 5 so the NUL, CR and LF all stay in the field.
  const std::string binary("a\0b\r\n", 5);
  channel.write_field("Vorlend_OK");
  channel.write_field("");
  channel.write_field(binary);
  channel.rewind();
  EXPECT_EQ(channel.read_field(), "Vorlend_OK");
  EXPECT_EQ(channel.read_field(), "");
  EXPECT_EQ(channel.read_field(), binary);
  // Reading past the end gives "", the same as an empty field; it does not fail.
  EXPECT_EQ(channel.read_field(), "");  // past the last field

  // truncate empties the channel, so a read gives "" even without a rewind.
  channel.truncate();
  EXPECT_EQ(channel.read_field(), "");
}

TEST(RequestChannel, TheWorkerLeavesAChannelWithoutARequestUntouched) {
  // A null channel is accepted and gives 0.
  EXPECT_EQ(http_request(nullptr), 0);

  RequestChannel channel;
  channel.write_field("vorlend");  // tags compare case-sensitively
  channel.write_field("http://127.0.0.1:1/");
  EXPECT_EQ(http_request(&channel), 0);
  channel.rewind();
  EXPECT_EQ(channel.read_field(), "vorlend");
  EXPECT_EQ(channel.read_field(), "http://127.0.0.1:1/");
}

TEST(RequestChannel, AVerbOtherThanGetOrPostLeavesAnEmptyChannel) {
  RequestChannel channel;
  channel.write_field(kRequestTag);
  // After the tag come the URL, the verb and five empty fields.
  for (const char* field : {"http://127.0.0.1:1/", "PUT", "", "", "", "", ""}) {
    channel.write_field(field);
  }
  EXPECT_EQ(http_request(&channel), 0);
  channel.rewind();
  // The whole channel was consumed, so the first read after rewind finds nothing.
  EXPECT_EQ(channel.read_field(), "");
}

}  // namespace
}  // namespace qqalbum
