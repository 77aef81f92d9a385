#include "tests/acceptance/support/acc_test_dir.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>

namespace acceptance {

TestDir::TestDir() {
  const char* base = std::getenv("TMPDIR");
  std::string templ = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/zuvacc.XXXXXX";
  if (::mkdtemp(templ.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed under " << templ;
  }
  root_ = templ;
  std::error_code ec;
  for (const char* sub : {"write", "markers", "home", "pulse/runtime", "sanitizer"}) {
    std::filesystem::create_directories(Path(sub), ec);
  }
  WriteAsoundrc();
  // Clients started before (or without) the test's server still find no
  // other: autospawn off, this server named.
  WriteFile("pulse/client.conf",
            "autospawn = no\ndefault-server = unix:" + PulseSocket() + "\n");
}

TestDir::~TestDir() {
  if (std::getenv("ZUV_ACCEPTANCE_KEEP") != nullptr) {
    std::cout << "[ kept     ] " << root_ << std::endl;
    return;
  }
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

std::string TestDir::Path(const std::string& name) const {
  return root_ + "/" + name;
}

std::string TestDir::Marker(const std::string& name) const {
  return MarkersDir() + "/" + name;
}

std::string TestDir::WriteFile(const std::string& name, const std::string& bytes) const {
  const std::string path = Path(name);
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!f.good()) ADD_FAILURE() << "cannot write " << path;
  return path;
}

std::string TestDir::WriteScript(const std::string& name, const std::string& body) const {
  const std::string path = WriteFile(name, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
  return path;
}

void TestDir::WriteAsoundrc() const {
  // The server is named in each PCM, so the plugin never looks for another
  // one, whatever the environment says. PortAudio lists no device without
  // a default PCM; this one is never chosen.
  const std::string server = "server \"unix:" + PulseSocket() + "\"";
  WriteFile("home/.asoundrc",
            "pcm.!default {\n"
            "  type null\n"
            "}\n"
            "pcm.zuvin {\n"
            "  type pulse\n"
            "  device \"zuvtx.monitor\"\n"
            "  " + server + "\n"
            "}\n"
            "pcm.zuvout {\n"
            "  type file\n"
            "  slave.pcm {\n"
            "    type pulse\n"
            "    device \"zuvrx\"\n"
            "    " + server + "\n"
            "  }\n"
            "  file \"" + OutRaw() + "\"\n"
            "  format \"raw\"\n"
            "}\n");
}

}  // namespace acceptance
