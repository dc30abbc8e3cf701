#pragma once
// The numbers a demo file uses for its command kinds and for the messages inside a packet: one list for the parser,
// the files tests write and the fuzz seeds.
#include <cstdint>

namespace demo_parser::command {

// A command's kind word is one of these, with kCompressed added when its payload is Snappy-compressed.
inline constexpr int32_t kStop = 0;
inline constexpr int32_t kFileHeader = 1;
inline constexpr int32_t kFileInfo = 2;
inline constexpr int32_t kSyncTick = 3;
inline constexpr int32_t kSendTables = 4;
inline constexpr int32_t kClassInfo = 5;
inline constexpr int32_t kStringTables = 6;
inline constexpr int32_t kPacket = 7;
inline constexpr int32_t kSignonPacket = 8;
inline constexpr int32_t kFullPacket = 13;
// The highest plain kind; kCompressed itself is also a kind on its own.
inline constexpr int32_t kLast = 19;
inline constexpr int32_t kCompressed = 64;

}  // namespace demo_parser::command

namespace demo_parser::message {

// The network tick message, and the messages the parser applies itself.
inline constexpr uint32_t kTick = 4;
inline constexpr uint32_t kServerInfo = 40;
inline constexpr uint32_t kCreateStringTable = 44;
inline constexpr uint32_t kUpdateStringTable = 45;
inline constexpr uint32_t kPacketEntities = 55;
inline constexpr uint32_t kGameEventList = 205;
inline constexpr uint32_t kGameEvent = 207;

}  // namespace demo_parser::message
