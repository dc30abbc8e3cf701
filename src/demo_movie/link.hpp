#pragma once
// Deep links ("velmorak://demo?name=…&size=…&player=…&round=…") and dropped demos: both find a demo file by its
// name and exact size in the user's Downloads folder (dropped files also on the Desktop).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace demo_movie::link {

struct LinkRequest {
  std::string name;
  std::string player;
  std::uint64_t size = 0;
  std::uint32_t round = 0;
};

struct DemoLink {
  std::optional<std::string> demo_id;
  std::string name;
  std::string player;
  std::uint32_t round = 0;

  nlohmann::ordered_json to_json() const;
};

std::optional<LinkRequest> parse(std::string_view address);
bool plain_demo_name(std::string_view name);

std::optional<std::filesystem::path> downloads_dir();
std::optional<std::filesystem::path> desktop_dir();
std::vector<std::filesystem::path> search_dirs();

std::optional<std::filesystem::path> find(const LinkRequest& request, const std::vector<std::filesystem::path>& dirs);
std::optional<std::filesystem::path> find_dropped(std::string_view name, std::uint64_t size,
                                                  const std::vector<std::filesystem::path>& dirs);

}  // namespace demo_movie::link
