// The session token store over the keychain's file form: real files, modes and hostile leftovers.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fs.hpp"
#include "platform/keychain.hpp"
#include "secrets/secrets.hpp"
#include "support/temp_home.hpp"

namespace {

using testing_support::TempDir;
using testing_support::TempHome;

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

struct TokenApp {
  TempHome home;
  shell::App app{home.folders()};
  std::filesystem::path folder() const { return home.local_data() / "keychain"; }
  std::filesystem::path item() const { return folder() / "com.corvelline.velmorak@session-token"; }
};

TEST(SessionToken, GetSetReplaceEmptyAndDelete) {
  TokenApp t;
  EXPECT_EQ(secrets::session_token_get(t.app).value(), std::nullopt);  // before any set

  ASSERT_TRUE(secrets::session_token_set(t.app, "first"));
  ASSERT_TRUE(secrets::session_token_set(t.app, "second.token/with+chars=="));
  EXPECT_EQ(secrets::session_token_get(t.app).value(), "second.token/with+chars==");
  // One item remains, and no temporary file is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(t.folder()), {}), 1);

  ASSERT_TRUE(secrets::session_token_set(t.app, ""));
  EXPECT_EQ(secrets::session_token_get(t.app).value(), std::optional<std::string>(""));  // empty, not none

  ASSERT_TRUE(secrets::session_token_set(t.app, std::nullopt));
  EXPECT_EQ(secrets::session_token_get(t.app).value(), std::nullopt);
  EXPECT_TRUE(secrets::session_token_set(t.app, std::nullopt));  // deleting twice succeeds
}

TEST(SessionToken, PrivateModesEvenUnderALooseUmaskOrFolder) {
  TokenApp t;
  mode_t old = ::umask(0);
  ASSERT_TRUE(secrets::session_token_set(t.app, "a"));
  ::umask(old);
  EXPECT_EQ(mode_of(t.folder()), 0700u);
  EXPECT_EQ(mode_of(t.item()), 0600u);

  // A folder left readable by others is made private again on the next write.
  ASSERT_EQ(::chmod(t.folder().c_str(), 0755), 0);
  ASSERT_TRUE(secrets::session_token_set(t.app, "b"));
  EXPECT_EQ(mode_of(t.folder()), 0700u);
  EXPECT_EQ(mode_of(t.item()), 0600u);
}

TEST(SessionToken, LongTokensAndTextThatIsNotUtf8) {
  TokenApp t;
  std::string big(200000, 'x');
  ASSERT_TRUE(secrets::session_token_set(t.app, big));
  EXPECT_EQ(secrets::session_token_get(t.app).value(), big);

  ASSERT_TRUE(base::write_atomic(t.item(), "\xff\xfe", 0600));
  auto r = secrets::session_token_get(t.app);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Keychain: the stored password is not valid UTF-8 text");
}

TEST(SessionToken, LinksInPlaceOfTheItemOrTheFolderAreNotFollowed) {
  TokenApp t;
  TempDir elsewhere;
  auto secret = elsewhere.path() / "other";
  ASSERT_TRUE(base::write_atomic(secret, "not ours", 0600));

  std::filesystem::create_directories(t.folder());
  std::filesystem::create_symlink(secret, t.item());
  EXPECT_FALSE(secrets::session_token_get(t.app));  // a link is not read through
  ASSERT_TRUE(secrets::session_token_set(t.app, "mine"));  // replaced by a file, the target untouched
  EXPECT_EQ(base::read_file(secret).value(), "not ours");
  EXPECT_EQ(secrets::session_token_get(t.app).value(), "mine");

  // The folder itself a link: writing refuses rather than storing the token where the link points.
  std::filesystem::remove_all(t.folder());
  std::filesystem::create_symlink(elsewhere.path(), t.folder());
  EXPECT_FALSE(secrets::session_token_set(t.app, "x"));
  EXPECT_FALSE(std::filesystem::exists(elsewhere.path() / "com.corvelline.velmorak@session-token"));
  // Reading and clearing refuse it just the same: an item behind the link is neither answered nor deleted.
  ASSERT_TRUE(base::write_atomic(elsewhere.path() / "com.corvelline.velmorak@session-token", "theirs", 0600));
  EXPECT_FALSE(secrets::session_token_get(t.app));
  EXPECT_FALSE(secrets::session_token_set(t.app, std::nullopt));
  EXPECT_EQ(base::read_file(elsewhere.path() / "com.corvelline.velmorak@session-token").value(), "theirs");
}

TEST(FileSecretStore, NamesStayInsideTheFolderAndApart) {
  TempDir dir;
  auto store = platform::file_secret_store(dir.path() / "k");
  const std::pair<const char*, const char*> items[] = {{"svc", "../x"}, {"svc/..", "x"}, {"a@b", "c"}, {"a", "b@c"},
                                                       {"", ""}};
  for (const auto& [service, account] : items) ASSERT_TRUE(store->set(service, account, service + std::string("|") + account));
  for (const auto& [service, account] : items)
    EXPECT_EQ(store->get(service, account).value(), service + std::string("|") + account);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);  // only "k"
  EXPECT_EQ(store->remove("a@b", "c").value(), true);
  EXPECT_EQ(store->remove("a@b", "c").value(), false);
  EXPECT_EQ(store->get("a", "b@c").value(), "a|b@c");

  auto homeless = platform::file_secret_store("keychain");  // no home: no relative folder is used
  EXPECT_EQ(homeless->set("s", "a", "t").error(), "Keychain: no folder for its items");
  EXPECT_FALSE(std::filesystem::exists("keychain"));
}

}  // namespace
