// Reading the kill choices and the direction from the commands' JSON arguments.
#include "base/json.hpp"
#include "demo_movie/director.hpp"

namespace demo_movie::director {

namespace json = base::json;

// Two of these words yield KillCamera::victim, so reading a choice does not tell which spelling it
// came in.
base::Result<KillCamera> read_camera(const nlohmann::json& value) {
  // "cinematic" is the older name of the victim replay.
  static constexpr std::pair<std::string_view, KillCamera> words[] = {
      {"player", KillCamera::player},
      {"victim", KillCamera::victim},
      {"bullet", KillCamera::bullet},
      {"cinematic", KillCamera::victim},
  };
  return json::read_enum(value, words);
}

base::Result<KillChoice> read_choice(const nlohmann::json& value) {
  // All three fields are required, so the struct's defaults (player camera, not slow) never fill
  // in a missing one; a choice lacking any field fails.
  VEL_TRY(const json::Record record, json::Record::open(value, {"id", "camera", "slow"}, "struct KillChoice"));
  KillChoice choice;
  VEL_TRY(choice.id, record.required("id", json::read_string));
  VEL_TRY(choice.camera, record.required("camera", read_camera));
  VEL_TRY(choice.slow, record.required("slow", json::read_bool));
  return choice;
}

base::Result<std::vector<KillChoice>> read_choices(const nlohmann::json& value) {
  return json::read_list(value, read_choice);
}

base::Result<Direction> read_direction(const nlohmann::json& value) {
  Direction direction;
  // Null yields the defaults, intro on and 3.5 lead seconds, the same values that an absent field
  // gets below.
  if (value.is_null()) return direction;
  VEL_TRY(const json::Record record, json::Record::open(value, {"intro", "leadSeconds"}, "struct Direction"));
  VEL_TRY(const auto intro, record.optional("intro", json::read_bool));
  VEL_TRY(const auto lead, record.optional("leadSeconds", json::read_f64));
  // These fallbacks repeat Direction's member initializers, so a change to one default has to be
  // made in both places.
  direction.intro = intro.value_or(true);
  direction.lead_seconds = lead.value_or(3.5);
  return direction;
}

}  // namespace demo_movie::director
