/*
 * Builds the starting progress record: an empty stage, and every other progress key present with a
 * null value.
 */
#include "demo_movie/demo_movie.hpp"

namespace demo_movie {

nlohmann::ordered_json initial_progress() {
  nlohmann::ordered_json p;
  p["stage"] = "";
  for (const char* key : {"fraction", "remainingSeconds", "warning", "error", "failedAt", "round", "label", "map",
                          "clip", "movie"}) {
    p[key] = nullptr;
  }
  return p;
}

}  // namespace demo_movie
