#pragma once
// Test-only writer of demo files: Protocol Buffers fields, bit streams, packets, string-table entries, command
// framing and snappy blocks. It writes what the reader reads, from the same layouts, so tests and benchmarks can
// build small (or very large) demos on the spot.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "demo_parser/proto/ids.hpp"

namespace demo_writer {

class ProtoWriter {
 public:
  ProtoWriter& tag(uint32_t field, uint32_t wire_type);
  ProtoWriter& varint(uint32_t field, uint64_t v);
  ProtoWriter& int32(uint32_t field, int32_t v) { return varint(field, static_cast<uint64_t>(static_cast<int64_t>(v))); }
  ProtoWriter& boolean(uint32_t field, bool v) { return varint(field, v ? 1 : 0); }
  ProtoWriter& sint32(uint32_t field, int32_t v);
  ProtoWriter& fixed32(uint32_t field, uint32_t v);
  ProtoWriter& f32(uint32_t field, float v);
  ProtoWriter& bytes(uint32_t field, std::string_view v);
  ProtoWriter& message(uint32_t field, const ProtoWriter& m) { return bytes(field, m.str()); }
  ProtoWriter& packed(uint32_t field, const std::vector<uint64_t>& varints);
  ProtoWriter& raw(std::string_view b) {
    out_.append(b);
    return *this;
  }
  ProtoWriter& raw_varint(uint64_t v);

  const std::string& str() const { return out_; }
  size_t size() const { return out_.size(); }
  void clear() { out_.clear(); }

 private:
  std::string out_;
};

class BitWriter {
 public:
  BitWriter& bits(uint64_t v, uint32_t n);
  BitWriter& boolean(bool b) { return bits(b ? 1 : 0, 1); }
  BitWriter& ubit_var(uint32_t v);
  BitWriter& var_u32(uint32_t v);
  BitWriter& var_u64(uint64_t v);
  BitWriter& cstring(std::string_view s);
  BitWriter& bytes(std::string_view b);
  BitWriter& var_i32(int32_t v);  // zig-zag
  BitWriter& f32(float v);
  // The bit-packed coordinate: integer part up to 16384, fraction in 1/32 steps.
  BitWriter& coord(float v);
  // Appends the bits of another writer.
  BitWriter& append(const BitWriter& other);

  uint64_t bit_count() const { return bits_; }
  // The bytes, the last one padded with zero bits.
  std::string finish() const;

 private:
  std::string out_;
  uint64_t acc_ = 0;
  uint32_t acc_bits_ = 0;
  uint64_t bits_ = 0;
};

std::string snappy_compress(std::string_view raw);

// A packet's message stream: id (ubit_var), size (var_u32), bytes; no alignment between messages.
class PacketWriter {
 public:
  PacketWriter& message(uint32_t id, std::string_view bytes);
  // A message that declares more bytes than follow.
  PacketWriter& message_with_size(uint32_t id, uint32_t declared, std::string_view bytes);
  std::string data() const { return w_.finish(); }

 private:
  BitWriter w_;
};

// Field paths as entity data codes them: each path reached from the previous one by a Huffman-coded operation, the
// list closed by the end operation. Paths are lists of 1 to 7 components.
using Path = std::vector<uint16_t>;
class FieldPathWriter {
 public:
  explicit FieldPathWriter(BitWriter& w) : w_(w) {}
  // Writes one operation's code.
  FieldPathWriter& op(uint32_t op);
  // The variable-length integer of path operations.
  FieldPathWriter& ubit_var_fp(uint32_t v);
  // Moves from the previous path to `next` with the shortest of the common operations (or a general pop/adjust/push
  // sequence).
  FieldPathWriter& path(const Path& next);
  FieldPathWriter& end() { return op(39); }

 private:
  BitWriter& w_;
  Path prev_{65535};
};
// The paths and the end operation; the caller then writes one value per path.
void write_paths(BitWriter& w, const std::vector<Path>& paths);

// One string-table entry as the entry stream codes it.
struct Entry {
  uint32_t step = 1;  // 1: the "next index" bit; otherwise coded as var_u32(step - 2)
  std::optional<std::string> key;
  std::optional<std::pair<uint32_t, uint32_t>> prefix;  // history slot and length, with `key` as the suffix
  std::optional<std::string> value;
  bool compressed = false;  // only written when the table's flags have bit 0
};

struct TableShape {
  bool fixed_size = false;
  uint32_t user_data_size = 0;  // bits, for fixed-size tables
  int32_t flags = 0;
  bool varint_bitcounts = false;
};

std::string entries(const std::vector<Entry>& list, const TableShape& shape = {});

// A demo file: signature, file-info offset, commands, and the file-info command at the end.
class DemoWriter {
 public:
  DemoWriter();
  DemoWriter& command(uint32_t kind, int32_t tick, std::string_view payload, bool compress = false);
  DemoWriter& raw_command(uint32_t word, uint32_t tick, uint32_t declared_size, std::string_view payload);
  DemoWriter& packet(int32_t tick, const PacketWriter& p, uint32_t kind = demo_parser::command::kPacket,
                     bool compress = false);
  // Appends the file-info command (at the last tick written, so it starts no tick of its own) and points the header
  // at it.
  std::string finish(const ProtoWriter& file_info = ProtoWriter());
  size_t size() const { return out_.size(); }

 private:
  std::string out_;
  int32_t last_tick_ = 0;
};

// A flattened-serializer message (the payload of the send-tables command).
struct SendField {
  std::string type;
  std::string name;
  int32_t bit_count = 0;
  float low = 0.0f;
  float high = 0.0f;
  int32_t flags = 0;
  std::optional<std::string> serializer = std::nullopt;  // nested serializer name
  std::optional<std::string> send_node = std::nullopt;
  std::optional<std::string> encoder = std::nullopt;
};
class SendTablesWriter {
 public:
  int32_t symbol(const std::string& s);
  // Adds a field entry; returns its index.
  int32_t field(const SendField& f);
  // Adds a serializer listing field indexes (new fields must appear in ascending order without gaps).
  SendTablesWriter& serializer(const std::string& name, const std::vector<int32_t>& fields);
  // Adds a serializer whose name is absent.
  SendTablesWriter& unnamed_serializer(const std::vector<int32_t>& fields);
  // The CSvcMsgFlattenedSerializer bytes; `extra_fields` is appended to the message as is.
  std::string message(const std::string& extra = {}) const;
  // The CDemoSendTables payload: the message, length-prefixed.
  std::string payload() const;

 private:
  std::vector<std::string> symbols_;
  ProtoWriter fields_;
  ProtoWriter serializers_;
  int32_t field_count_ = 0;
};

// Packet-entities data: entries with their index steps, commands and field data.
class EntityDataWriter {
 public:
  explicit EntityDataWriter(uint32_t class_id_bits) : class_id_bits_(class_id_bits) {}
  // The entry's index step and command; the caller then writes the field data to bits().
  EntityDataWriter& create(uint32_t index, uint32_t class_id, uint32_t serial = 0);
  EntityDataWriter& update(uint32_t index);
  EntityDataWriter& leave(uint32_t index);
  EntityDataWriter& remove(uint32_t index);
  BitWriter& bits() { return w_; }
  int32_t entries() const { return entries_; }
  std::string data() const { return w_.finish(); }
  // The CSvcMsgPacketEntities message.
  std::string message() const;

 private:
  void step(uint32_t index, uint32_t command);
  BitWriter w_;
  uint32_t class_id_bits_;
  int64_t last_ = -1;
  int32_t entries_ = 0;
};

// Messages the tests and the benchmark build often.
namespace msg {
std::string class_info(const std::vector<std::pair<int32_t, std::string>>& classes);
std::string server_info(std::optional<int32_t> max_classes);
std::string create_string_table(std::string_view name, int32_t num_entries, std::string_view string_data,
                                const TableShape& shape = {}, bool compressed = false);
std::string update_string_table(int32_t table_id, int32_t changed, std::string_view string_data);

struct EventKey {
  int32_t type;
  std::string name;
};
std::string game_event_list(const std::vector<std::pair<int32_t, std::pair<std::string, std::vector<EventKey>>>>& list);

struct EventValue {
  int32_t type;
  std::string s;
  float f = 0;
  int32_t i = 0;
  bool b = false;
  uint64_t u = 0;
};
std::string game_event(int32_t event_id, const std::vector<EventValue>& values);
}  // namespace msg

}  // namespace demo_writer
