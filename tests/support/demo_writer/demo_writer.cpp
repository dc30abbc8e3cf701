/*
 * Builds the byte layouts a demo reader parses. ProtoWriter appends Protocol Buffers tags and
 * values to a string. BitWriter packs values into bytes lowest bit first. The packet, field-path,
 * string-table, send-table and entity writers build their streams on these two. DemoWriter frames
 * each payload as a command (kind, tick and size as varints, optionally snappy-compressed), and
 * finish writes the file-info offset into the header. Field-path operation codes come from the
 * parser's own FieldPathTree, so writer and reader share one code table.
 */
#include "support/demo_writer/demo_writer.hpp"

#include <snappy.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstring>

#include "demo_parser/stream/field_path.hpp"

namespace demo_writer {

// Base-128 varint, low seven bits first, with the high bit set on every byte but the last; 300
// becomes 0xAC 0x02.
ProtoWriter& ProtoWriter::raw_varint(uint64_t v) {
  while (v >= 0x80) {
    out_.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out_.push_back(static_cast<char>(v));
  return *this;
}

// The key is the field number shifted left by three, ORed with the wire type; field 1 with wire
// type 2 gives 0x0A.
ProtoWriter& ProtoWriter::tag(uint32_t field, uint32_t wire_type) {
  return raw_varint((static_cast<uint64_t>(field) << 3) | wire_type);
}

ProtoWriter& ProtoWriter::varint(uint32_t field, uint64_t v) { return tag(field, 0).raw_varint(v); }

ProtoWriter& ProtoWriter::sint32(uint32_t field, int32_t v) {
  // Zig-zag: v >> 31 is all ones for a negative v, so -1 becomes 1, 1 becomes 2 and -2 becomes 3.
  const uint32_t z = (static_cast<uint32_t>(v) << 1) ^ static_cast<uint32_t>(v >> 31);
  return varint(field, z);
}

ProtoWriter& ProtoWriter::fixed32(uint32_t field, uint32_t v) {
  tag(field, 5);
  // Little-endian, low byte first.
  for (int i = 0; i < 4; ++i) out_.push_back(static_cast<char>(v >> (8 * i)));
  return *this;
}

ProtoWriter& ProtoWriter::f32(uint32_t field, float v) { return fixed32(field, std::bit_cast<uint32_t>(v)); }

ProtoWriter& ProtoWriter::bytes(uint32_t field, std::string_view v) {
  tag(field, 2).raw_varint(v.size());
  out_.append(v);
  return *this;
}

ProtoWriter& ProtoWriter::packed(uint32_t field, const std::vector<uint64_t>& varints) {
  // The body is built first so that its length can be written ahead of it.
  ProtoWriter body;
  for (uint64_t v : varints) body.raw_varint(v);
  return bytes(field, body.str());
}

BitWriter& BitWriter::bits(uint64_t v, uint32_t n) {
  // Wider values are split into the low 32 bits and then the rest, so the shift into the
  // accumulator stays within 64 bits.
  if (n > 32) {
    bits(v & 0xFFFFFFFFu, 32);
    return bits(v >> 32, n - 32);
  }
  if (n < 32) v &= (uint64_t{1} << n) - 1;
  else v &= 0xFFFFFFFFu;
  acc_ |= v << acc_bits_;  // fewer than 8 bits wait in the accumulator, so this stays within 40 bits
  acc_bits_ += n;
  while (acc_bits_ >= 8) {
    out_.push_back(static_cast<char>(acc_ & 0xFF));
    acc_ >>= 8;
    acc_bits_ -= 8;
  }
  bits_ += n;
  return *this;
}

BitWriter& BitWriter::ubit_var(uint32_t v) {
  // Six bits carry the low four bits of v plus two selector bits that say how many bits follow:
  // none, 4, 8 or 28. For 200: (200 & 15) | 0x10 = 24 in six bits, then 200 >> 4 = 12 in four.
  if (v < 16) return bits(v, 6);
  if (v < 256) return bits((v & 15) | 0x10, 6).bits(v >> 4, 4);
  if (v < 4096) return bits((v & 15) | 0x20, 6).bits(v >> 4, 8);
  return bits((v & 15) | 0x30, 6).bits(v >> 4, 28);
}

BitWriter& BitWriter::var_u32(uint32_t v) { return var_u64(v); }

BitWriter& BitWriter::var_u64(uint64_t v) {
  // The same varint as ProtoWriter's, written as 8-bit groups that need not be byte-aligned.
  while (v >= 0x80) {
    bits((v & 0x7F) | 0x80, 8);
    v >>= 7;
  }
  return bits(v, 8);
}

BitWriter& BitWriter::cstring(std::string_view s) {
  for (char c : s) bits(static_cast<uint8_t>(c), 8);
  return bits(0, 8);
}

BitWriter& BitWriter::bytes(std::string_view b) {
  // When no bits are pending, the bytes are copied straight in; otherwise they pass through
  // bits(), four at a time and then one by one.
  if (acc_bits_ == 0) {
    out_.append(b);
    bits_ += 8 * b.size();
    return *this;
  }
  size_t i = 0;
  for (; i + 4 <= b.size(); i += 4) {
    uint32_t w;
    std::memcpy(&w, b.data() + i, 4);
    bits(w, 32);
  }
  for (; i < b.size(); ++i) bits(static_cast<uint8_t>(b[i]), 8);
  return *this;
}

BitWriter& BitWriter::var_i32(int32_t v) {
  return var_u32((static_cast<uint32_t>(v) << 1) ^ static_cast<uint32_t>(v >> 31));
}

BitWriter& BitWriter::f32(float v) { return bits(std::bit_cast<uint32_t>(v), 32); }

BitWriter& BitWriter::coord(float v) {
  const bool negative = v < 0;
  const float a = std::fabs(v);
  const uint32_t whole = static_cast<uint32_t>(a);
  // The fraction is rounded to 1/32 steps: 3.25 gives whole 3 and frac 8, written as flags 1 and
  // 1, sign 0, then 2 in 14 bits and 8 in 5 bits.
  const uint32_t frac = static_cast<uint32_t>(std::lround((a - static_cast<float>(whole)) * 32.0f)) & 31;
  boolean(whole != 0).boolean(frac != 0);
  // Zero costs only the two cleared flags, with no sign bit.
  if (whole == 0 && frac == 0) return *this;
  boolean(negative);
  // The whole part is stored less one, because its flag already says it is nonzero.
  if (whole) bits(whole - 1, 14);
  if (frac) bits(frac, 5);
  return *this;
}

BitWriter& BitWriter::append(const BitWriter& other) {
  // finish pads the other writer's last byte, so only bit_count bits are copied; the result
  // carries on right after the other writer's last real bit.
  const std::string b = other.finish();
  uint64_t left = other.bit_count();
  for (size_t i = 0; left > 0; ++i) {
    const uint32_t n = left >= 8 ? 8 : static_cast<uint32_t>(left);
    bits(static_cast<uint8_t>(b[i]), n);
    left -= n;
  }
  return *this;
}

std::string BitWriter::finish() const {
  std::string out = out_;
  // finish is const: pending bits go out as a final byte with zero bits above them, and the writer
  // can still keep writing.
  if (acc_bits_) out.push_back(static_cast<char>(acc_));
  return out;
}

std::string snappy_compress(std::string_view raw) {
  std::string out;
  snappy::Compress(raw.data(), raw.size(), &out);
  return out;
}

PacketWriter& PacketWriter::message(uint32_t id, std::string_view bytes) {
  return message_with_size(id, static_cast<uint32_t>(bytes.size()), bytes);
}

PacketWriter& PacketWriter::message_with_size(uint32_t id, uint32_t declared, std::string_view bytes) {
  // The declared size is written as given, so it may differ from the number of bytes that follow.
  w_.ubit_var(id).var_u32(declared).bytes(bytes);
  return *this;
}

namespace {
const demo_parser::stream::FieldPathTree& tree() {
  // The tree is built once, on first use, and shared by every FieldPathWriter.
  static const demo_parser::stream::FieldPathTree t;
  return t;
}
}  // namespace

FieldPathWriter& FieldPathWriter::op(uint32_t op) {
  // Each operation's code is looked up once and cached; op must be below kFieldPathOps.
  static const auto codes = [] {
    std::array<demo_parser::stream::FieldPathTree::Code, demo_parser::stream::kFieldPathOps> c{};
    for (uint32_t i = 0; i < c.size(); ++i) c[i] = tree().code_of(i);
    return c;
  }();
  const auto code = codes[op];
  w_.bits(code.bits, code.length);
  return *this;
}

FieldPathWriter& FieldPathWriter::ubit_var_fp(uint32_t v) {
  // Because bits go out lowest first, the reader sees a prefix of 1, 01, 001, 0001 or 0000,
  // selecting 2, 4, 10, 17 or 31 bits of value. For 5: the bits 0 and 1, then 5 in four bits.
  if (v < 4) {
    w_.bits(1, 1).bits(v, 2);
  } else if (v < 16) {
    w_.bits(0b10, 2).bits(v, 4);
  } else if (v < 1024) {
    w_.bits(0b100, 3).bits(v, 10);
  } else if (v < (1u << 17)) {
    w_.bits(0b1000, 4).bits(v, 17);
  } else {
    w_.bits(0, 4).bits(v, 31);
  }
  return *this;
}

// Components are uint16, so differences wrap. prev_ starts as {65535}, so a first path of {0} has
// d = 1 and becomes op 29.
FieldPathWriter& FieldPathWriter::path(const Path& next) {
  const Path& prev = prev_;
  // pl and nl are the indexes of the last components, so both paths must be non-empty.
  const size_t pl = prev.size() - 1, nl = next.size() - 1;
  const auto same_prefix = [&](size_t n) {
    for (size_t i = 0; i < n; ++i)
      if (prev[i] != next[i]) return false;
    return true;
  };
  const auto diff = [](uint16_t from, uint16_t to) { return static_cast<uint16_t>(to - from); };
  // Same depth, only the last component moves: d of 1 to 4 maps to ops 0 to 3, for example {3,2}
  // to {3,4} gives op 1. A larger d uses op 4 with d - 5.
  if (nl == pl && same_prefix(nl) && next[nl] != prev[nl]) {
    const uint16_t d = diff(prev[nl], next[nl]);
    if (d <= 4) {
      op(d - 1);
    } else {
      op(4).ubit_var_fp(d - 5u);
    }
  } else if (nl == 0) {
    const uint16_t d = diff(prev[0], next[0]);
    if (d == 1) {
      op(29);
    } else if (d >= 1 && d <= 8) {
      op(31);
      w_.bits(d - 1u, 3);
    } else if (d >= 1 && d <= 64) {
      op(32);
      w_.bits(d - 1u, 6);
    } else {
      op(30).ubit_var_fp(static_cast<uint16_t>(d - 1));
    }
  } else if (nl == pl + 1 && same_prefix(pl + 1)) {
    if (next[nl] == 0) {
      op(5);
    } else {
      op(6).ubit_var_fp(next[nl]);
    }
  } else if (nl == pl + 1 && same_prefix(pl) && next[pl] != prev[pl]) {
    const uint16_t d = diff(prev[pl], next[pl]);
    if (d == 1 && next[nl] == 0) {
      op(7);
    } else if (d == 1) {
      op(8).ubit_var_fp(next[nl]);
    } else if (next[nl] == 0) {
      op(9).ubit_var_fp(d);
    } else {
      op(10).ubit_var_fp(static_cast<uint16_t>(d - 2)).ubit_var_fp(next[nl] - 1u);
    }
  } else if (nl + 1 == pl && same_prefix(nl) && next[nl] != prev[nl]) {
    const uint16_t d = diff(prev[nl], next[nl]);
    if (d == 1) {
      op(27);
    } else {
      op(28).ubit_var_fp(static_cast<uint16_t>(d - 1));
    }
  } else if (nl >= pl) {
    // General, one operation: adjust the components in use (by sv + 1), then push the rest.
    op(26);
    // Each shared component gets a changed flag and, when changed, its step less one, zig-zag
    // coded as a signed 16-bit value.
    for (size_t i = 0; i <= pl; ++i) {
      const uint16_t d = diff(prev[i], next[i]);
      w_.boolean(d != 0);
      if (d != 0) w_.var_i32(static_cast<int16_t>(static_cast<uint16_t>(d - 1)));
    }
    // How many components are pushed, followed by each new component.
    w_.ubit_var(static_cast<uint32_t>(nl - pl));
    for (size_t i = pl + 1; i <= nl; ++i) ubit_var_fp(next[i]);
  } else {
    // General, one operation: pop, then adjust the components left (by sv).
    op(35).ubit_var_fp(static_cast<uint32_t>(pl - nl));
    // After the pop count, each remaining component is adjusted by its full step, not the step
    // less one.
    for (size_t i = 0; i <= nl; ++i) {
      const uint16_t d = diff(prev[i], next[i]);
      w_.boolean(d != 0);
      if (d != 0) w_.var_i32(static_cast<int16_t>(d));
    }
  }
  // The next path is coded relative to this one.
  prev_ = next;
  return *this;
}

void write_paths(BitWriter& w, const std::vector<Path>& paths) {
  FieldPathWriter fp(w);
  for (const Path& p : paths) fp.path(p);
  fp.end();
}

int32_t SendTablesWriter::symbol(const std::string& s) {
  // A symbol's index is its position, so a repeated string reuses its first index.
  for (size_t i = 0; i < symbols_.size(); ++i)
    if (symbols_[i] == s) return static_cast<int32_t>(i);
  symbols_.push_back(s);
  return static_cast<int32_t>(symbols_.size() - 1);
}

// Zero and absent values are left out. A nested serializer also writes field 8 as 0. The returned
// index counts fields in the order they were added.
int32_t SendTablesWriter::field(const SendField& f) {
  ProtoWriter m;
  m.int32(1, symbol(f.type)).int32(2, symbol(f.name));
  if (f.bit_count) m.int32(3, f.bit_count);
  if (f.low != 0.0f) m.f32(4, f.low);
  if (f.high != 0.0f) m.f32(5, f.high);
  if (f.flags) m.int32(6, f.flags);
  if (f.serializer) m.int32(7, symbol(*f.serializer)).int32(8, 0);
  if (f.send_node) m.int32(9, symbol(*f.send_node));
  if (f.encoder) m.int32(10, symbol(*f.encoder));
  fields_.message(3, m);
  return field_count_++;
}

SendTablesWriter& SendTablesWriter::serializer(const std::string& name, const std::vector<int32_t>& fields) {
  std::vector<uint64_t> idx(fields.begin(), fields.end());
  // Field 2 is written as 0 after the name's symbol index.
  serializers_.message(1, ProtoWriter().int32(1, symbol(name)).int32(2, 0).packed(3, idx));
  return *this;
}

SendTablesWriter& SendTablesWriter::unnamed_serializer(const std::vector<int32_t>& fields) {
  std::vector<uint64_t> idx(fields.begin(), fields.end());
  serializers_.message(1, ProtoWriter().packed(3, idx));
  return *this;
}

// The serializers go first as field 1, then every symbol as field 2, the fields as field 3, and
// finally `extra` unchanged.
std::string SendTablesWriter::message(const std::string& extra) const {
  ProtoWriter m;
  m.raw(serializers_.str());
  for (const auto& s : symbols_) m.bytes(2, s);
  m.raw(fields_.str()).raw(extra);
  return m.str();
}

std::string SendTablesWriter::payload() const {
  const std::string m = message();
  ProtoWriter data;
  // The message gets a varint length inside the bytes field, so its size appears twice.
  data.raw_varint(m.size()).raw(m);
  return ProtoWriter().bytes(1, data.str()).str();
}

void EntityDataWriter::step(uint32_t index, uint32_t command) {
  // The index is coded as the distance from the previous one, less one; last_ starts at -1, so
  // index 0 codes 0. Indexes are expected to rise from call to call.
  w_.ubit_var(static_cast<uint32_t>(static_cast<int64_t>(index) - last_ - 1));
  w_.bits(command, 2);
  last_ = index;
  ++entries_;
}

EntityDataWriter& EntityDataWriter::create(uint32_t index, uint32_t class_id, uint32_t serial) {
  step(index, 2);
  // The class id takes class_id_bits_ bits and the serial 17 bits, followed by a var_u32 of 0.
  w_.bits(class_id, class_id_bits_).bits(serial, 17).var_u32(0);
  return *this;
}
EntityDataWriter& EntityDataWriter::update(uint32_t index) {
  step(index, 0);
  return *this;
}
EntityDataWriter& EntityDataWriter::leave(uint32_t index) {
  step(index, 1);
  return *this;
}
EntityDataWriter& EntityDataWriter::remove(uint32_t index) {
  step(index, 3);
  return *this;
}

std::string EntityDataWriter::message() const {
  // Field 1 is fixed at 8192; field 2 holds the number of entries written.
  return ProtoWriter().int32(1, 8192).int32(2, entries_).boolean(3, true).bytes(7, data()).str();
}

std::string entries(const std::vector<Entry>& list, const TableShape& shape) {
  BitWriter w;
  for (const Entry& e : list) {
    // A step of 1 costs one bit; step 5 is a 0 bit followed by var_u32(3).
    if (e.step == 1) {
      w.boolean(true);
    } else {
      w.boolean(false).var_u32(e.step - 2);
    }
    w.boolean(e.key.has_value() || e.prefix.has_value());
    if (e.key || e.prefix) {
      w.boolean(e.prefix.has_value());
      // The history slot and the length each take five bits; a prefix with no key writes an empty
      // suffix.
      if (e.prefix) w.bits(e.prefix->first, 5).bits(e.prefix->second, 5);
      w.cstring(e.key.value_or(""));
    }
    w.boolean(e.value.has_value());
    if (!e.value) continue;
    if (shape.fixed_size) {
      // The value's bits, lowest first, exactly user_data_size of them.
      const std::string& v = *e.value;
      // A shorter value is padded with zero bits and a longer one is cut. With size 12 and a value
      // of the single byte 0x05, the bits are 1, 0, 1 and then nine zeros.
      for (uint32_t i = 0; i < shape.user_data_size; ++i) {
        const uint32_t byte = i / 8 < v.size() ? static_cast<uint8_t>(v[i / 8]) : 0;
        w.bits((byte >> (i % 8)) & 1, 1);
      }
      continue;
    }
    // The length written below is that of the stored bytes, after compression when `compressed` is
    // set.
    const std::string stored = e.compressed ? snappy_compress(*e.value) : *e.value;
    if (shape.flags & 1) w.boolean(e.compressed);
    if (shape.varint_bitcounts) {
      w.ubit_var(static_cast<uint32_t>(stored.size()));
    } else {
      // Without varint bit counts, the length takes a fixed 17 bits.
      w.bits(stored.size(), 17);
    }
    w.bytes(stored);
  }
  return w.finish();
}

// Sixteen bytes: the signature, then zeros; finish writes the file-info offset into bytes 8 to 11.
DemoWriter::DemoWriter() { out_.assign("PBDEMS2\0\0\0\0\0\0\0\0\0", 16); }

DemoWriter& DemoWriter::raw_command(uint32_t word, uint32_t tick, uint32_t declared_size, std::string_view payload) {
  ProtoWriter head;
  head.raw_varint(word).raw_varint(tick).raw_varint(declared_size);
  // Kept so that finish can place the file-info command at the last tick written.
  last_tick_ = static_cast<int32_t>(tick);
  out_.append(head.str());
  out_.append(payload);
  return *this;
}

DemoWriter& DemoWriter::command(uint32_t kind, int32_t tick, std::string_view payload, bool compress) {
  if (compress) {
    const std::string block = snappy_compress(payload);
    // The compression flag is ORed into the kind, and the declared size is the compressed block's
    // size.
    return raw_command(kind | demo_parser::command::kCompressed, static_cast<uint32_t>(tick), static_cast<uint32_t>(block.size()), block);
  }
  return raw_command(kind, static_cast<uint32_t>(tick), static_cast<uint32_t>(payload.size()), payload);
}

DemoWriter& DemoWriter::packet(int32_t tick, const PacketWriter& p, uint32_t kind, bool compress) {
  // The packet's bytes become field 3 of the command payload.
  return command(kind, tick, ProtoWriter().bytes(3, p.data()).str(), compress);
}

std::string DemoWriter::finish(const ProtoWriter& file_info) {
  // The offset is where the file-info command will start, written low byte first before that
  // command is appended.
  const uint32_t offset = static_cast<uint32_t>(out_.size());
  for (int i = 0; i < 4; ++i) out_[8 + i] = static_cast<char>(offset >> (8 * i));
  command(2, last_tick_, file_info.str());
  return out_;
}

namespace msg {

std::string class_info(const std::vector<std::pair<int32_t, std::string>>& classes) {
  ProtoWriter ci;
  // The name is written into both field 2 and field 3.
  for (const auto& [id, name] : classes) ci.message(1, ProtoWriter().int32(1, id).bytes(2, name).bytes(3, name));
  return ci.str();
}

std::string server_info(std::optional<int32_t> max_classes) {
  ProtoWriter w;
  // Fields 1, 13 and 15 always hold these fixed values; field 11 is written only when max_classes
  // is given.
  w.int32(1, 42);
  if (max_classes) w.int32(11, *max_classes);
  w.f32(13, 1.0f / 64.0f).bytes(15, "de_test");
  return w.str();
}

std::string create_string_table(std::string_view name, int32_t num_entries, std::string_view string_data,
                                const TableShape& shape, bool compressed) {
  ProtoWriter w;
  w.bytes(1, name).int32(2, num_entries);
  if (shape.fixed_size) w.boolean(3, true);
  w.int32(4, static_cast<int32_t>(shape.user_data_size)).int32(6, shape.flags);
  w.bytes(7, compressed ? snappy_compress(string_data) : std::string(string_data));
  if (compressed) w.boolean(9, true);
  if (shape.varint_bitcounts) w.boolean(10, true);
  return w.str();
}

std::string update_string_table(int32_t table_id, int32_t changed, std::string_view string_data) {
  return ProtoWriter().int32(1, table_id).int32(2, changed).bytes(3, string_data).str();
}

std::string game_event_list(
    const std::vector<std::pair<int32_t, std::pair<std::string, std::vector<EventKey>>>>& list) {
  ProtoWriter w;
  for (const auto& [id, def] : list) {
    ProtoWriter d;
    d.int32(1, id).bytes(2, def.first);
    for (const auto& k : def.second) d.message(3, ProtoWriter().int32(1, k.type).bytes(2, k.name));
    w.message(1, d);
  }
  return w.str();
}

std::string game_event(int32_t event_id, const std::vector<EventValue>& values) {
  ProtoWriter w;
  w.int32(2, event_id);
  for (const auto& v : values) {
    ProtoWriter k;
    k.int32(1, v.type);
    // The type picks the field that holds the value: types 3 and 8 share field 4, types 4 and 9
    // share field 5, and any other type writes only the type.
    switch (v.type) {
      case 1:
        k.bytes(2, v.s);
        break;
      case 2:
        k.f32(3, v.f);
        break;
      case 3:
      case 8:
        k.int32(4, v.i);
        break;
      case 4:
      case 9:
        k.int32(5, v.i);
        break;
      case 5:
        k.int32(6, v.i);
        break;
      case 6:
        k.boolean(7, v.b);
        break;
      case 7:
        k.varint(8, v.u);
        break;
      default:
        break;
    }
    w.message(3, k);
  }
  return w.str();
}

}  // namespace msg

}  // namespace demo_writer
