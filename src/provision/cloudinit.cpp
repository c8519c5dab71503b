#include "provision/cloudinit.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "core/text.h"
#include "platform/seed_image.h"
#include "provision/guest.h"
#include "storage/storage.h"

namespace kiln::provision {

namespace {

// A YAML scalar for `s`: plain when it can only be read back as the same
// text, otherwise double-quoted (host names such as "yes", "null" or "1234"
// would be read as something else).
std::string yamlScalar(const std::string& s) {
  static constexpr std::array<std::string_view, 9> kSpecial = {"y",    "n",     "yes",  "no", "on",
                                                               "off",  "true",  "false", "null"};
  const std::string lower = asciiLower(s);
  bool plain = !s.empty() && ((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z')) &&
               std::all_of(s.begin(), s.end(), [](unsigned char c) {
                 return std::isalnum(c) || c == '-' || c == '.' || c == '_';
               }) &&
               std::find(kSpecial.begin(), kSpecial.end(), lower) == kSpecial.end();
  return plain ? s : quote(s);
}

// A private directory under the system temporary directory, removed with
// everything in it when this goes away.
class ScratchDir {
 public:
  static Result<ScratchDir> create(std::string_view prefix) {
    const char* tmp = std::getenv("TMPDIR");
    std::string base = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    std::string templ = fmt::format("{}/{}XXXXXX", base, prefix);
    // mkdtemp creates it with mode 0700.
    if (::mkdtemp(templ.data()) == nullptr) return failErrno(errno, fmt::format("mkdtemp {}", templ));
    return ScratchDir(std::move(templ));
  }
  ScratchDir(ScratchDir&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  ScratchDir& operator=(ScratchDir&&) = delete;
  ~ScratchDir() {
    // Nothing to report to at this point; the directory is private and
    // holds only what this delivery wrote.
    if (!path_.empty()) (void)storage::RemoveAll(path_);
  }
  const std::string& path() const { return path_; }

 private:
  explicit ScratchDir(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

}  // namespace

std::string_view CloudInit::Name() const { return "cloud-init"; }

std::vector<File> CloudInit::Render(const Params& params) const {
  const std::string host = yamlScalar(params.Hostname);
  std::vector<File> files;
  files.push_back({"meta-data", fmt::format("instance-id: {}\nlocal-hostname: {}\n", host, host)});
  if (!params.NetworkConfig.empty()) files.push_back({"network-config", params.NetworkConfig});
  return files;
}

Result<Delivery> CloudInit::Deliver(const Context& ctx, const std::string& directory,
                                    const std::vector<File>& files) const {
  for (const auto& f : files) KILN_TRY_WRAP(checkGuestFileName(f.Name), "cloud-init seed");
  KILN_TRY(storage::EnsurePrivateDir(directory));
  ScratchDir scratch = KILN_TRY(ScratchDir::create("kiln-cidata-"));
  for (const auto& f : files) {
    KILN_TRY_WRAP(storage::WriteFile(scratch.path() + "/" + f.Name, f.Content, 0600), "write seed file");
  }
  const std::string image = directory + "/seed.iso";
  KILN_TRY(platform::MakeSeedImage(ctx, runner_, image, scratch.path()));
  Delivery d;
  d.SeedPath = image;
  return d;
}

const Provisioner& CloudInitProvisioner() {
  static const CloudInit instance(platform::defaultRunner());
  return instance;
}

}  // namespace kiln::provision
