#pragma once
// A flattened class serializer: the ordered fields of a network class. The send-tables step builds them; until the
// field model is in place a serializer carries no fields, which is also what a class whose serializer the file never
// sent gets.
namespace demo_parser::entity {

struct Serializer {};

}  // namespace demo_parser::entity
