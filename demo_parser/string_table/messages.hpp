#pragma once
// The three ways a string table changes: created and updated by packet messages, reset by a snapshot.
#include "demo_parser/parser/error.hpp"
#include "demo_parser/proto/demo.hpp"
#include "demo_parser/proto/netmessages.hpp"

namespace demo_parser {
struct ParserCore;
}

namespace demo_parser::string_table {

ParseResult<> create_string_table(ParserCore& core, const common::CSvcMsgCreateStringTable& msg);
ParseResult<> update_string_table(ParserCore& core, const common::CSvcMsgUpdateStringTable& msg);
// DemoCommands::dem_string_tables: a snapshot notifies nobody.
ParseResult<> dem_string_tables(ParserCore& core, const common::CDemoStringTables& msg);

}  // namespace demo_parser::string_table
