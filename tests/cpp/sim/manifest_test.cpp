#include <gnu/libc-version.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <bit>
#include <clocale>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "korvo/sim/libc_identity.hpp"
#include "korvo/sim/manifest.hpp"
#include "korvo/version.hpp"

namespace korvo::sim {
namespace {

const char* const kDefaultDocument = R"({
  "korvo_core_version": "",
  "schema_version": "",
  "configuration_digest": "6b0bc8119a87fcaf",
  "run": {
    "dt": 0.001,
    "steps": 0,
    "duration": 0,
    "integrator": "",
    "master_seed": 0,
    "ground_truth_enabled": true
  },
  "agents": [
  ],
  "build": {
    "compiler_id": "",
    "compiler_version": "",
    "cxx_flags": "",
    "build_type": "",
    "system_name": "",
    "system_processor": "",
    "git_sha": "",
    "libc_id": "",
    "libc_version": ""
  },
  "determinism": {
    "within_build": "bit-identical for the same binary on the same C library",
    "across_platforms": "not guaranteed; conformance is to a stated tolerance"
  },
  "trajectory_hash": ""
}
)";

const char* const kTwoAgents = R"(  "agents": [
    {
      "name": "car",
      "tier": "L1_Bicycle",
      "params_digest": "00000000000000ff",
      "seed": 42,
      "trajectory_hash": "0123456789abcdef"
    },
    {
      "name": "b\"\\",
      "tier": "L0_Kinematic",
      "params_digest": "",
      "seed": 0,
      "trajectory_hash": ""
    }
  ],
)";

// A filled manifest of two agents, the second named with a quote and a
// backslash, with only the first agent's hash present.
RunManifest two_agent_manifest() {
  RunManifest m;
  m.korvo_core_version = "0.2.0";
  m.schema_version = "s1";
  m.dt = 0.001;
  m.steps = 5000;
  m.integrator = "rk4";
  m.master_seed = 7;
  m.agents = {{"car", "L1_Bicycle", "00000000000000ff", 42}, {"b\"\\", "L0_Kinematic", "", 0}};
  m.compiler_id = "GNU";
  m.compiler_version = "12.2.1";
  m.cxx_flags = "-O2";
  m.build_type = "Release";
  m.system_name = "Linux";
  m.system_processor = "x86_64";
  m.libc_id = "glibc";
  m.libc_version = "2.39";
  m.agent_trajectory_hashes = {"0123456789abcdef"};
  return m;
}

// The text of the line of the document that holds key (without the line feed).
std::string json_line(const std::string& doc, const std::string& key) {
  std::istringstream in(doc);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find("\"" + key + "\":") != std::string::npos) return line;
  }
  return "<missing>";
}

TEST(Manifest, DefaultDocumentByteForByte) {
  const RunManifest m;
  EXPECT_EQ(m.to_json(), kDefaultDocument);
  EXPECT_EQ(m.configuration_digest(), "6b0bc8119a87fcaf");
  EXPECT_EQ(m.to_json(), m.to_json());
}

TEST(Manifest, TwoAgentDocument) {
  const RunManifest m = two_agent_manifest();
  const std::string doc = m.to_json();
  EXPECT_NE(doc.find(kTwoAgents), std::string::npos) << doc;
  EXPECT_EQ(json_line(doc, "duration"), "    \"duration\": 5,");
  EXPECT_EQ(json_line(doc, "steps"), "    \"steps\": 5000,");
  // Surplus hashes beyond the agents are not written.
  RunManifest extra = m;
  extra.agent_trajectory_hashes = {"a", "b", "c"};
  EXPECT_EQ(extra.to_json().find("\"c\""), std::string::npos);
}

TEST(Manifest, ConfigurationDigest) {
  const RunManifest m = two_agent_manifest();
  EXPECT_EQ(m.configuration_digest(), "81e00a02e8b815ef");

  RunManifest one = m;
  one.agents.pop_back();
  EXPECT_EQ(one.configuration_digest(), "1ce7f7e97595d461");
  // The result fields do not enter the digest.
  one.steps = 12;
  one.ground_truth_enabled = false;
  one.agent_trajectory_hashes = {"ffffffffffffffff", "x"};
  one.trajectory_hash = "0000000000000001";
  EXPECT_EQ(one.configuration_digest(), "1ce7f7e97595d461");

  // Field boundaries are not marked: a character may move between adjacent texts.
  RunManifest ab;
  ab.korvo_core_version = "ab";
  ab.schema_version = "c";
  RunManifest a;
  a.korvo_core_version = "a";
  a.schema_version = "bc";
  EXPECT_EQ(ab.configuration_digest(), "116aa84c85f09759");
  EXPECT_EQ(a.configuration_digest(), "116aa84c85f09759");

  // -0.0 and 0.0 digest alike but are written apart.
  RunManifest plus;
  plus.dt = 0.0;
  RunManifest minus;
  minus.dt = -0.0;
  EXPECT_EQ(plus.configuration_digest(), minus.configuration_digest());
  EXPECT_EQ(json_line(plus.to_json(), "dt"), "    \"dt\": 0,");
  EXPECT_EQ(json_line(minus.to_json(), "dt"), "    \"dt\": -0,");
}

// Numbers are "%.17g" with a period whatever the process's numeric locale.
TEST(Manifest, NumbersIgnoreTheLocale) {
  struct Case {
    double dt;
    const char* text;
  };
  const Case cases[] = {
      {0.001, "0.001"},
      {0.1, "0.10000000000000001"},
      {5.0, "5"},
      {-0.0, "-0"},
      {1e-05, "1.0000000000000001e-05"},
      {1e17, "1e+17"},
      {123456.5, "123456.5"},
      // JSON has no number for these.
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {-std::numeric_limits<double>::quiet_NaN(), "null"},
  };
  const char* const saved = std::setlocale(LC_ALL, nullptr);
  const std::string restore = saved != nullptr ? saved : "C";
  const bool have_comma_locale = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
  if (have_comma_locale) {
    char probe[16];
    std::snprintf(probe, sizeof probe, "%.1f", 0.5);
    EXPECT_STREQ(probe, "0,5");  // the locale really has a comma
  }
  for (const Case& c : cases) {
    RunManifest m;
    m.dt = c.dt;
    EXPECT_EQ(json_line(m.to_json(), "dt"), std::string("    \"dt\": ") + c.text + ",");
  }
  std::setlocale(LC_ALL, restore.c_str());

  // Agrees with the C library's own "%.17g" over a spread of bit patterns.
  std::uint64_t x = 0x0123456789abcdefULL;
  for (int i = 0; i < 2000; ++i) {
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    const double v = std::bit_cast<double>(x);
    char expected[64];
    std::snprintf(expected, sizeof expected, "%.17g", v);
    RunManifest m;
    m.dt = v;
    ASSERT_EQ(json_line(m.to_json(), "dt"), std::string("    \"dt\": ") + expected + ",");
  }
  if (!have_comma_locale) GTEST_SKIP() << "de_DE.UTF-8 locale not installed";
}

TEST(Manifest, LargestSeedWrittenInFull) {
  RunManifest m;
  m.master_seed = 18446744073709551615ULL;
  m.agents = {{"a", "L1_Bicycle", "", 18446744073709551615ULL}};
  const std::string doc = m.to_json();
  EXPECT_EQ(json_line(doc, "master_seed"), "    \"master_seed\": 18446744073709551615,");
  EXPECT_EQ(json_line(doc, "seed"), "      \"seed\": 18446744073709551615,");
}

TEST(Manifest, ControlBytesAreEscapedAndNulEndsTheDigest) {
  using namespace std::string_literals;
  RunManifest m;
  m.agents = {
      {"a\x01"s
       "b\n\t\r\x1f\x7f\xc3\xa9"s
       "\0z"s,
       "L1_Bicycle", "", 0}};
  EXPECT_EQ(json_line(m.to_json(), "name"),
            "      \"name\": \"a\\u0001b\\n\\t\\r\\u001f\x7f\xc3\xa9\\u0000z\",");

  // The digest hashes the raw text up to the NUL.
  RunManifest cut = m;
  cut.agents[0].name =
      "a\x01"s
      "b\n\t\r\x1f\x7f\xc3\xa9"s;
  EXPECT_EQ(m.configuration_digest(), cut.configuration_digest());
  cut.agents[0].name += "z";
  EXPECT_NE(m.configuration_digest(), cut.configuration_digest());
}

// Well-formed UTF-8 passes through; every byte outside such a sequence is
// written as \udcXX, so the document is UTF-8 whatever the names hold.
TEST(Manifest, BytesThatAreNotUtf8AreEscaped) {
  struct Case {
    const char* name;
    const char* written;
  };
  const Case cases[] = {
      {"\xf0\x9f\x98\x80 \xe2\x82\xac \xc3\xa9", "\xf0\x9f\x98\x80 \xe2\x82\xac \xc3\xa9"},
      {"\xff\xfe", "\\udcff\\udcfe"},
      {"ok\xc3", "ok\\udcc3"},                               // cut short
      {"\xe2\x82", "\\udce2\\udc82"},                        // cut short
      {"\xc0\x80", "\\udcc0\\udc80"},                        // overlong NUL
      {"\xe0\x80\xaf", "\\udce0\\udc80\\udcaf"},             // overlong
      {"\xed\xa0\x80", "\\udced\\udca0\\udc80"},             // a surrogate
      {"\xf4\x90\x80\x80", "\\udcf4\\udc90\\udc80\\udc80"},  // above U+10FFFF
      {"\x80"
       "a",
       "\\udc80a"},  // stray continuation
  };
  for (const Case& c : cases) {
    RunManifest m;
    m.agents = {{c.name, "L1_Bicycle", "", 0}};
    EXPECT_EQ(json_line(m.to_json(), "name"), std::string("      \"name\": \"") + c.written + "\",")
        << c.written;
  }
}

class ManifestWrite : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("korvo_manifest_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  static std::string read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::filesystem::path dir_;
};

TEST_F(ManifestWrite, ReplacesAnExistingFileWithTheExactDocument) {
  const auto path = dir_ / "run.json";
  std::ofstream(path) << std::string(10000, 'x');
  const RunManifest m = two_agent_manifest();
  EXPECT_TRUE(m.write(path.string()));
  EXPECT_EQ(read(path), m.to_json());
}

TEST_F(ManifestWrite, FailuresReturnFalseAndCreateNothing) {
  const RunManifest m;
  const auto missing = dir_ / "no_such_dir" / "run.json";
  EXPECT_FALSE(m.write(missing.string()));
  EXPECT_FALSE(std::filesystem::exists(missing.parent_path()));
  EXPECT_FALSE(m.write(dir_.string()));  // a directory
  EXPECT_FALSE(m.write(""));
  // A NUL would otherwise cut the path short and write somewhere else.
  const std::string with_nul = (dir_ / "a.json").string() + std::string(1, '\0') + "b";
  EXPECT_FALSE(m.write(with_nul));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "a.json"));
  // Devices and FIFOs are refused before anything is opened: a FIFO without
  // a reader would block the writer forever.
  if (std::filesystem::exists("/dev/full")) {
    EXPECT_FALSE(m.write("/dev/full"));
  }
  const auto fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(m.write(fifo.string()));
  EXPECT_TRUE(std::filesystem::is_fifo(fifo));
  // Nothing but the FIFO is left in the directory: no temporary file.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 1);
}

TEST(ManifestBuildInfo, CaptureReplacesOnlyItsFields) {
  RunManifest m = two_agent_manifest();
  for (std::string* f :
       {&m.korvo_core_version, &m.compiler_id, &m.compiler_version, &m.cxx_flags, &m.build_type,
        &m.system_name, &m.system_processor, &m.git_sha, &m.libc_id, &m.libc_version}) {
    *f = "stale";
  }
  m.capture_build_info();
  const RunManifest once = m;
  m.capture_build_info();
  EXPECT_EQ(m.to_json(), once.to_json());  // replaces, never appends

  EXPECT_EQ(m.korvo_core_version, kVersion);
  EXPECT_EQ(m.libc_id, "glibc");
  EXPECT_EQ(m.libc_version, gnu_get_libc_version());
#if defined(__clang__)
  EXPECT_EQ(m.compiler_id, "Clang");
#else
  EXPECT_EQ(m.compiler_id, "GNU");
  // g++'s vectoriser fuses multiply-adds whatever -ffp-contract says, so the
  // build turns it off, and the manifest says so.
  EXPECT_NE(m.cxx_flags.find("-fno-tree-vectorize"), std::string::npos) << m.cxx_flags;
#endif
  EXPECT_FALSE(m.compiler_version.empty());
  EXPECT_NE(m.cxx_flags.find("-ffp-contract=off"), std::string::npos) << m.cxx_flags;
  EXPECT_EQ(m.cxx_flags.find("fast-math"), std::string::npos);
  EXPECT_FALSE(m.build_type.empty());
  EXPECT_EQ(m.system_name, "Linux");
  EXPECT_FALSE(m.system_processor.empty());
  const bool is_commit = m.git_sha.size() == 40 &&
                         m.git_sha.find_first_not_of("0123456789abcdef") == std::string::npos;
  EXPECT_TRUE(is_commit || m.git_sha == "unknown") << m.git_sha;

  // Everything else is untouched.
  const RunManifest filled = two_agent_manifest();
  EXPECT_EQ(m.schema_version, filled.schema_version);
  EXPECT_EQ(m.steps, filled.steps);
  EXPECT_EQ(m.dt, filled.dt);
  EXPECT_EQ(m.agents.size(), 2u);
  EXPECT_EQ(m.agent_trajectory_hashes, filled.agent_trajectory_hashes);
  RunManifest fresh;
  fresh.capture_build_info();
  EXPECT_EQ(fresh.dt, 0.001);
  EXPECT_TRUE(fresh.ground_truth_enabled);
  EXPECT_TRUE(fresh.agents.empty());
  // Two captures in one process contribute alike to the digest.
  RunManifest other;
  other.capture_build_info();
  EXPECT_EQ(fresh.configuration_digest(), other.configuration_digest());

  const LibcIdentity id = libc_identity();
  EXPECT_EQ(id.id, "glibc");
  EXPECT_EQ(id.version, gnu_get_libc_version());
}

}  // namespace
}  // namespace korvo::sim
