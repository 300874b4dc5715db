#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace torvik::service {

// Money is kept in minor units (kopecks) so that charges add up exactly; the API shows it
// in roubles. Times are whole Unix seconds. Ids are random texts made by NewId().

struct Account {
  std::string id;
  std::string name;           // unique regardless of letter case
  std::string email;          // "" for guests; unique regardless of letter case otherwise
  std::string password_hash;  // Argon2id string; "" for guests
  bool is_guest = false;
  std::string hwid;  // the machine the account is bound to; "" until the first sign-in
  int64_t balance_minor = 0;
  int64_t created_at = 0;
};

struct Room {
  std::string id;
  std::string name;
  std::string owner_id;
  std::string tariff_id;
  std::string node_id;
  int64_t subnet_index = 0;  // which /24 of the address pool the room has
  std::string invite_token;  // unique; what /join/{token} carries
  bool is_active = false;
  int64_t created_at = 0;
  int64_t last_heartbeat = 0;  // 0 when none arrived yet
  int64_t active_since = 0;    // when the room was last activated; 0 while paused
};

// A room as one of its members sees it.
struct MemberRoom {
  Room room;
  int64_t host_index = 0;  // the member's address in the room's /24 (1..254)
};

struct Member {
  std::string account_id;
  std::string name;
  int64_t host_index = 0;
  bool is_owner = false;
};

struct Invitation {
  std::string id;
  std::string room_id;
  std::string room_name;
  std::string inviter_id;
  std::string inviter_name;
  std::string invitee_id;
  int64_t created_at = 0;
};

// A friend request, pending or accepted (then it is the friendship itself).
struct Friendship {
  std::string id;
  std::string from_id;
  std::string from_name;
  std::string to_id;
  std::string to_name;
  bool accepted = false;
  int64_t created_at = 0;
};

struct Transaction {
  std::string id;
  std::string account_id;
  std::string type;          // "credit" or "debit"
  int64_t amount_minor = 0;  // positive in both cases
  std::string description;
  int64_t created_at = 0;
};

// What one charge period did to one room.
struct ChargeOutcome {
  bool charged = false;       // false: this period was charged before (by this or another process)
  int64_t balance_minor = 0;  // the owner's balance afterwards
  bool paused = false;        // the balance reached 0 and the room was paused
};

}  // namespace torvik::service
