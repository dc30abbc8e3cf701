// Making a FACEIT demo readable: a plain one is used in place, a packed one is unpacked into the demos folder
// under a part name and renamed once it is whole.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "base/fs.hpp"
#include "base/ours.hpp"
#include "base/text.hpp"
#include "demo_movie/faceit.hpp"
#include "demo_movie/faceit_stream.hpp"

namespace demo_movie::faceit {

namespace {

constexpr std::size_t kCopyBuffer = 1u << 20;

class FdWriter : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  int write(const char* data, std::size_t size) override {
    while (size > 0) {
      ssize_t n = ::write(fd_, data, size);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errno;
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return 0;
  }
  // The renamed file is reused by later opens, so it must be whole on disk before it takes its name.
  int finish() override { return ::fsync(fd_) == 0 ? 0 : errno; }

 private:
  int fd_;
};

// Copies one decoder's output through the 1 MiB buffer, keeping the running total within the cap.
base::Status copy_limited(stream::Decoder& decoder, Writer& writer, std::uint64_t& total, std::uint64_t cap,
                          char* buffer) {
  for (;;) {
    VEL_TRY(std::size_t n, decoder.read(buffer, kCopyBuffer));
    if (n == 0) return {};
    total += n;
    if (total > cap) return base::fail("demoUnreadable");
    if (int err = writer.write(buffer, n); err != 0) return base::fail(write_error(err));
  }
}

base::Status unpack(Packing packing, stream::Input& in, Writer& writer, std::uint64_t cap) {
  // Never zero-filled: only what a decoder wrote into it is read back.
  const auto buffer = std::make_unique_for_overwrite<char[]>(kCopyBuffer);
  std::uint64_t total = 0;
  if (packing == Packing::Gzip) {
    stream::GzipMembers members(in);
    return copy_limited(members, writer, total, cap, buffer.get());
  }
  auto ctx = stream::zstd_context(stream::kUnpackWindow);
  if (!ctx) return base::fail("demoUnreadable");
  for (;;) {
    if (!in.fill(1)) return base::fail("demoUnreadable");
    if (in.size() == 0) return {};
    if (!stream::acceptable_frame(in, stream::kUnpackWindow)) return base::fail("demoUnreadable");
    stream::ZstdFrame frame(in, ctx.get());
    VEL_TRYV(copy_limited(frame, writer, total, cap, buffer.get()));
  }
}

bool two_backslashes(const std::filesystem::path& path) {
  const std::string text = base::lossy_utf8(path.native());
  return text.size() >= 2 && text[0] == '\\' && text[1] == '\\';
}

}  // namespace

std::string write_error(int err) { return err == ENOSPC ? "diskFull" : "demoUnreadable"; }

base::Result<std::filesystem::path> open(const std::filesystem::path& path, Packing packing, const std::string& key,
                                         const std::filesystem::path& demos_dir, const ProgressFn& progress,
                                         const OpenOptions& options) {
  std::error_code ec;
  if (two_backslashes(path) || !std::filesystem::is_regular_file(path, ec)) return base::fail("demoNotFound");
  if (packing == Packing::Plain) {
    if (has_magic(path)) return path;
    return base::fail("demoUnreadable");
  }
  // Unpacked only into a real folder of ours: behind a link at its name may be a folder of the user's.
  auto demos = base::Dir::make(demos_dir);
  if (!demos) return base::fail("demoUnreadable");
  const std::filesystem::path target = demos_dir / ("faceit-" + key + ".dem");
  // Only a regular file of ours is reused: a link or pipe at the name is unpacked over instead.
  if (has_magic(target, true)) {
    if (progress) progress(1.0);
    return target;
  }
  const std::string part_name = target.filename().native() + ".part";
  const std::filesystem::path part = demos_dir / part_name;
  bool made_part = false;

  auto attempt = [&]() -> base::Status {
    stream::Fd source(open_download(path));
    if (source.get() < 0) return base::fail("demoNotFound");
    const auto size = std::filesystem::file_size(path, ec);
    stream::Source counting(source.get(), ec ? 0 : size, progress);
    stream::Input in(counting, std::max<std::size_t>(ZSTD_DStreamInSize(), 128 * 1024));

    // The part file is made here, afresh: whatever sits at its name (a file of the user's, a link, a pipe) is set
    // aside rather than written through, waited on or deleted.
    auto made = base::create_fresh(*demos, part_name, "demo movie", 0666);
    if (!made) return base::fail(write_error(made.error().number));
    made_part = true;
    stream::Fd out(*made);
    std::unique_ptr<Writer> writer =
        options.make_writer ? options.make_writer(out.get()) : std::make_unique<FdWriter>(out.get());
    VEL_TRYV(unpack(packing, in, *writer, options.max_output));
    if (int err = writer->finish(); err != 0) return base::fail(write_error(err));
    if (out.close() != 0) return base::fail(write_error(errno));
    if (!has_magic(part, true)) return base::fail("demoUnreadable");
    std::filesystem::rename(part, target, ec);
    if (ec) return base::fail("demoUnreadable");
    return {};
  };
  auto done = attempt();
  // Only the part made here is removed: after a success it has its final name already.
  if (!done && made_part) (void)demos->unlink(part_name);
  if (!done) return base::fail(done.error());
  if (progress) progress(1.0);
  return target;
}

}  // namespace demo_movie::faceit
