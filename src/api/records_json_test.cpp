/*
 * Pins the exact JSON text that ToJson produces for single records and for vectors of records and
 * of RoomPtr, including character escaping and the output for default-constructed and empty input.
 */
#include "api/records_json.h"

#include <gtest/gtest.h>

namespace torvik::api {
namespace {

TEST(RecordsJsonTest, RoomCrossesUnderItsFieldNames) {
  Room room{.ID = "r1",
            .Name = "LAN <party>",
            .Token = "tok",
            .Active = true,
            .OwnerID = "u1",
            .IsOwner = true,
            .RelayURL = "wss://relay.example/ws",
            .VirtualIP = "10.66.0.1/24",
            .InviteURL = "https://example.org/invite/abc",
            .DeepLink = "torvik://join/abc",
            .TariffName = "Basic",
            .BandwidthBps = 1250000,
            .PricePerMinute = 0.5};
  EXPECT_EQ(ToJson(room),
            R"({"ID":"r1","Name":"LAN \u003cparty\u003e","Token":"tok","Active":true,)"
            R"("OwnerID":"u1","IsOwner":true,"RelayURL":"wss://relay.example/ws",)"
            R"("VirtualIP":"10.66.0.1/24","InviteURL":"https://example.org/invite/abc",)"
            R"("DeepLink":"torvik://join/abc","TariffName":"Basic","BandwidthBps":1250000,)"
            R"("PricePerMinute":0.5})");
  // Empty fields are written too: all thirteen keys are always there.
  EXPECT_EQ(ToJson(std::vector<RoomPtr>{std::make_shared<Room>()}),
            R"([{"ID":"","Name":"","Token":"","Active":false,"OwnerID":"","IsOwner":false,)"
            R"("RelayURL":"","VirtualIP":"","InviteURL":"","DeepLink":"","TariffName":"",)"
            R"("BandwidthBps":0,"PricePerMinute":0}])");
  // An empty vector gives an empty array.
  EXPECT_EQ(ToJson(std::vector<RoomPtr>{}), "[]");
}

TEST(RecordsJsonTest, Transaction) {
  // The braces follow the member order ID, Type, Amount, Description, CreatedAt. The expected text
  // shows 250 written without a fractional part and the non-ASCII description written unescaped.
  std::vector<Transaction> list{{"t1", "credit", 250, "Пополнение", "2026-05-21T10:00:00Z"},
                                {"t2", "debit", 12.75, "", ""}};
  EXPECT_EQ(ToJson(list),
            R"([{"id":"t1","type":"credit","amount":250,"description":"Пополнение",)"
            R"("created_at":"2026-05-21T10:00:00Z"},)"
            R"({"id":"t2","type":"debit","amount":12.75,"description":"","created_at":""}])");
}

}  // namespace
}  // namespace torvik::api
