/*
 * Decodes Protocol Buffers wire bytes into a message through its schema table. decode_into clears
 * the message, then Decoder::message reads each key and looks the field number up in the schema. A
 * known field goes to field, which checks the wire type and stores through the table's function
 * pointers; an unknown one is skipped. Nested messages and groups recurse with a depth count
 * capped at kMaxDepth. On the first failure each level pushes its (message, field) step while
 * unwinding, and the path is reversed before it is returned.
 */
#include "demo_parser/proto/wire.hpp"

#include <algorithm>
#include <cstring>

#include "demo_parser/stream/utf8.hpp"

namespace demo_parser::proto {
namespace {

struct Input {
  const uint8_t* p;
  const uint8_t* end;
  size_t left() const { return static_cast<size_t>(end - p); }
};

// At most ten bytes; the shift stays below 64.
bool read_varint(Input& in, uint64_t& out) {
  uint64_t v = 0;
  for (uint32_t k = 0; k < 10; ++k) {
    if (in.p == in.end) return false;
    const uint8_t b = *in.p++;
    // Seven bits per byte, least significant first: bytes 0xAC 0x02 give 0x2C | 2 << 7 = 300.
    v |= static_cast<uint64_t>(b & 0x7F) << (7 * k);
    if (!(b & 0x80)) {
      out = v;
      return true;
    }
  }
  // Ten bytes all with the continuation bit set are malformed, and out is left untouched.
  return false;
}

bool read_fixed(Input& in, size_t n, uint64_t& out) {
  if (in.left() < n) return false;
  uint64_t v = 0;
  // Little-endian: bytes 01 02 00 00 give 0x0201 = 513.
  for (size_t i = 0; i < n; ++i) v |= static_cast<uint64_t>(in.p[i]) << (8 * i);
  in.p += n;
  out = v;
  return true;
}

WireType expected_wire_type(Kind k) {
  switch (k) {
    case Kind::Float:
    case Kind::Fixed32:
      return WireType::Fixed32;
    case Kind::String:
    case Kind::Bytes:
    case Kind::Message:
      return WireType::Len;
    // Every integer kind and Bool expect a varint. No kind expects fixed64, so fixed64 data is
    // accepted only under unknown numbers, where it is skipped.
    default:
      return WireType::Varint;
  }
}

// The wire type of a tag: its low three bits, which may also hold the two values no wire type has.
WireType wire_type_of(uint64_t tag) { return static_cast<WireType>(tag & 7); }

const char* wire_type_name(WireType wt) {
  switch (wt) {
    case WireType::Varint:
      return "varint";
    case WireType::Fixed64:
      return "fixed64";
    case WireType::Len:
      return "length-delimited";
    case WireType::StartGroup:
      return "start-group";
    case WireType::EndGroup:
      return "end-group";
    case WireType::Fixed32:
      return "fixed32";
  }
  return "invalid";
}

class Decoder {
 public:
  // Filled only by a failing call; each level that unwinds appends one step.
  DecodeError error;

  bool message(const MessageSchema& schema, void* msg, Input in, int depth) {
    if (depth > kMaxDepth) return fail(schema, nullptr, "nesting deeper than 100 levels");
    while (in.p != in.end) {
      uint64_t tag;
      if (!read_varint(in, tag)) return fail(schema, nullptr, "truncated field key");
      // Keys above 32 bits are rejected, so the field number fits the cast. For example, key 0x12
      // gives field 2 with wire type Len.
      if (tag > UINT32_MAX) return fail(schema, nullptr, "field key out of range");
      const uint32_t number = static_cast<uint32_t>(tag >> 3);
      const WireType wt = wire_type_of(tag);
      if (number == 0) return fail(schema, nullptr, "field number 0");
      const FieldSchema* f = find(schema, number);
      if (!f) {
        // Unknown numbers are consumed according to their wire type, so the next key starts at the
        // right byte.
        if (!skip(schema, in, number, wt, depth)) return false;
        continue;
      }
      if (!field(schema, *f, msg, in, wt, depth)) return false;
    }
    return true;
  }

 private:
  static const FieldSchema* find(const MessageSchema& schema, uint32_t number) {
    for (const FieldSchema& f : schema.fields)
      if (f.number == number) return &f;
    return nullptr;
  }

  bool fail(const MessageSchema& schema, const FieldSchema* f, std::string reason) {
    // A null f marks a fault in the message's own framing, such as a bad key or a skipped field,
    // and the step gets an empty field name.
    error.path.push_back({schema.name, f ? f->name : ""});
    error.reason = std::move(reason);
    return false;
  }
  // A nested failure: record this level of the path on the way out.
  bool wrap(const MessageSchema& schema, const FieldSchema& f) {
    error.path.push_back({schema.name, f.name});
    return false;
  }

  bool len(const MessageSchema& schema, const FieldSchema* f, Input& in, Input& out) {
    uint64_t n;
    if (!read_varint(in, n)) return fail(schema, f, "truncated length");
    // The length is checked before the window is formed, so a claimed length never reads past the
    // input.
    if (n > in.left()) return fail(schema, f, "length " + std::to_string(n) + " passes the end of the message");
    out = {in.p, in.p + n};
    in.p += n;
    return true;
  }

  bool field(const MessageSchema& schema, const FieldSchema& f, void* msg, Input& in, WireType wt, int depth) {
    const WireType want = expected_wire_type(f.kind);
    // A repeated scalar arriving as Len is a packed run, read value by value until the run ends; a
    // value crossing the run's end fails. For example, bytes 1A 03 01 02 03 give fields_index the
    // values 1, 2 and 3.
    if (f.label == Label::Repeated && want != WireType::Len && wt == WireType::Len) {
      Input packed;
      if (!len(schema, &f, in, packed)) return false;
      while (packed.p != packed.end)
        if (!scalar(schema, f, msg, packed, want)) return false;
      return true;
    }
    if (wt != want) {
      return fail(schema, &f, std::string("wrong wire type ") + wire_type_name(wt) + ", expected " +
                                wire_type_name(want));
    }
    if (want != WireType::Len) return scalar(schema, f, msg, in, want);
    Input body;
    if (!len(schema, &f, in, body)) return false;
    if (f.kind == Kind::Message) {
      void* sub = f.sub_target(msg);
      // The inner failure has already recorded its steps and reason; wrap adds only this level's
      // step.
      if (!message(f.sub_schema(), sub, body, depth + 1)) return wrap(schema, f);
      return true;
    }
    if (f.kind == Kind::String && !stream::valid_utf8(std::span(body.p, body.left())))
      return fail(schema, &f, "invalid UTF-8");
    f.put_bytes(msg, body.p, body.left());
    return true;
  }

  bool scalar(const MessageSchema& schema, const FieldSchema& f, void* msg, Input& in, WireType want) {
    uint64_t raw;
    const bool ok = want == WireType::Fixed32 ? read_fixed(in, 4, raw) : read_varint(in, raw);
    if (!ok) return fail(schema, &f, want == WireType::Fixed32 ? "truncated fixed32" : "malformed varint");
    f.put_scalar(msg, raw);
    return true;
  }

  bool skip(const MessageSchema& schema, Input& in, uint32_t number, WireType wt, int depth) {
    uint64_t ignored;
    Input body;
    switch (wt) {
      case WireType::Varint:
        if (!read_varint(in, ignored)) return fail(schema, nullptr, "malformed varint");
        return true;
      case WireType::Fixed64:
        if (!read_fixed(in, 8, ignored)) return fail(schema, nullptr, "truncated fixed64");
        return true;
      case WireType::Len:
        // An unknown length-delimited field passes no field to len, so a bad length there names
        // only the message.
        return len(schema, nullptr, in, body);
      case WireType::Fixed32:
        if (!read_fixed(in, 4, ignored)) return fail(schema, nullptr, "truncated fixed32");
        return true;
      case WireType::StartGroup:
        return skip_group(schema, in, number, depth + 1);
      case WireType::EndGroup:
        // A stray end-group, like the two tag values outside the enumerators, falls through to the
        // failure below.
        break;
    }
    return fail(schema, nullptr, std::string("unexpected wire type ") + wire_type_name(wt));
  }

  bool skip_group(const MessageSchema& schema, Input& in, uint32_t group, int depth) {
    // Depth grows with each nested group, so nested unknown groups hit the same limit as messages.
    if (depth > kMaxDepth) return fail(schema, nullptr, "nesting deeper than 100 levels");
    for (;;) {
      uint64_t tag;
      if (!read_varint(in, tag)) return fail(schema, nullptr, "unterminated group");
      const uint32_t number = static_cast<uint32_t>(tag >> 3);
      const WireType wt = wire_type_of(tag);
      if (number == 0) return fail(schema, nullptr, "field number 0");
      if (wt == WireType::EndGroup) {
        // A group must close with its own number; inner groups are consumed by the recursive call
        // through skip.
        if (number != group) return fail(schema, nullptr, "mismatched end of group");
        return true;
      }
      if (!skip(schema, in, number, wt, depth)) return false;
    }
  }
};

}  // namespace

std::string DecodeError::text() const {
  std::string out;
  for (size_t i = 0; i < path.size(); ++i) {
    if (i) out += " > ";
    out += path[i].message;
    if (!path[i].field.empty()) {
      out += '.';
      out += path[i].field;
    }
  }
  if (!out.empty()) out += ": ";
  out += reason;
  return out;
}

void clear_message(const MessageSchema& schema, void* msg) {
  for (const FieldSchema& f : schema.fields) f.clear(msg);
}

expected<void, DecodeError> decode_into(const MessageSchema& schema, void* msg, std::span<const uint8_t> bytes) {
  // Clearing first means a reused message starts with every field absent and every vector empty.
  clear_message(schema, msg);
  Decoder d;
  if (!d.message(schema, msg, Input{bytes.data(), bytes.data() + bytes.size()}, 0)) {
    // Steps were pushed innermost first while unwinding; reversing gives the outermost-first order
    // that DecodeError documents.
    std::reverse(d.error.path.begin(), d.error.path.end());
    return unexpected(std::move(d.error));
  }
  return {};
}

}  // namespace demo_parser::proto
