// recording-indicator.html as the program serves it, in the fallback frame
// windows of the real shell: the green band along the window edge, drawn only
// because the style element carries the nonce that the response's policy admits.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

using nlohmann::json;

namespace {

const std::string kProbe = QUORVEL_BINARY_DIR "/tests/screens/quorvel_indicator_probe";

json run_probe(bool wrong_nonce) {
  char dir_template[] = "/tmp/quorvel-indicator-XXXXXX";
  std::string dir = mkdtemp(dir_template);
  std::string out = dir + "/report.json";
  pid_t pid = fork();
  if (pid == 0) {
    // with-session keeps WebKit from compositing for every test; the frame's
    // windows composite by their own choice, as they do in the program.
    unsetenv("WEBKIT_DISABLE_COMPOSITING_MODE");
    std::string out_arg = "--out=" + out;
    if (wrong_nonce)
      execl(kProbe.c_str(), kProbe.c_str(), out_arg.c_str(), "--wrong-nonce",
            static_cast<char*>(nullptr));
    else
      execl(kProbe.c_str(), kProbe.c_str(), out_arg.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  std::ifstream in(out);
  std::stringstream text;
  text << in.rdbuf();
  std::remove(out.c_str());
  rmdir(dir.c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "probe status " << status;
  auto report = json::parse(text.str(), nullptr, false);
  EXPECT_FALSE(report.is_discarded()) << text.str();
  return report.is_discarded() ? json::object() : report;
}

// The band is rgba(34, 197, 94, .95) under an opacity pulsing between 1 and .72,
// over a transparent window: the hue of (34, 197, 94) at some brightness.
bool frame_green(const json& rgb) {
  double r = rgb[0], g = rgb[1], b = rgb[2];
  return g >= 120 && std::abs(r / g - 34.0 / 197) < 0.08 && std::abs(b / g - 94.0 / 197) < 0.1;
}

std::string style_src(const std::string& policy) {
  std::smatch m;
  return std::regex_search(policy, m, std::regex("style-src([^;]*)")) ? m[1].str() : "";
}

TEST(RecordingIndicator, GreenFrameAlongTheEdgeOnlyWithTheResponsesNonce) {
  json right = run_probe(false);
  ASSERT_TRUE(right.contains("screen")) << right.dump();
  EXPECT_EQ(right["opened"], "");
  EXPECT_EQ(right["labels"], json({"recording-frame-0"}));
  EXPECT_GE(right["servedCount"].get<int>(), 1);

  // The nonce in the policy of the response is the one the style element carries.
  std::string policy = right["csp"], page = right["page"];
  std::smatch in_policy, in_page;
  std::string styles = style_src(policy);
  ASSERT_TRUE(std::regex_search(styles, in_policy, std::regex("'nonce-(\\d+)'"))) << policy;
  ASSERT_TRUE(std::regex_search(page, in_page, std::regex("<style nonce=\"(\\d+)\">"))) << page;
  EXPECT_EQ(in_policy[1], in_page[1]);

  // As the frame first shows, and again after more than a round of its pulse,
  // when it has been repainted many times over.
  ASSERT_TRUE(right.contains("firstScreen")) << right.dump();
  for (const char* moment : {"firstScreen", "screen"}) {
    SCOPED_TRACE(moment);
    const json& screen = right[moment];
    for (const auto& rgb : screen["edge"])
      EXPECT_TRUE(frame_green(rgb)) << "edge pixel " << rgb.dump();
    // Just inside, the fainter second band; then only a faint glow, and nothing in the middle.
    const json& band2 = screen["band2"];
    EXPECT_GT(band2[1].get<int>(), 25) << band2.dump();
    EXPECT_LT(band2[1].get<int>(), 110) << band2.dump();
    EXPECT_GT(band2[1].get<int>(), 3 * band2[0].get<int>()) << band2.dump();
    EXPECT_LT(screen["glow"][1].get<int>(), band2[1].get<int>());
    const json& center = screen["center"];
    EXPECT_LT(center[1].get<int>(), 40) << center.dump();
    EXPECT_FALSE(frame_green(center));
  }

  // The same page with another number in its style element: the policy refuses
  // the inline style ('unsafe-inline' does not count beside a nonce), so no green shows.
  json wrong = run_probe(true);
  ASSERT_TRUE(wrong.contains("screen")) << wrong.dump();
  EXPECT_EQ(wrong["opened"], "");
  std::string wrong_policy = wrong["csp"], wrong_page = wrong["page"];
  std::smatch wrong_in_policy, wrong_in_page;
  std::string wrong_styles = style_src(wrong_policy);
  ASSERT_TRUE(std::regex_search(wrong_styles, wrong_in_policy, std::regex("'nonce-(\\d+)'")));
  ASSERT_TRUE(std::regex_search(wrong_page, wrong_in_page, std::regex("<style nonce=\"(\\d+)\">")));
  EXPECT_NE(wrong_in_policy[1], wrong_in_page[1]);
  EXPECT_NE(wrong_styles.find("'unsafe-inline'"), std::string::npos);
  // The page rendered, styled from the shell's origin alone: the control sheet's blue
  // band, which the inline style would have painted over.
  for (const auto& rgb : wrong["screen"]["edge"]) {
    EXPECT_FALSE(frame_green(rgb)) << "edge pixel " << rgb.dump();
    EXPECT_TRUE(rgb[2].get<int>() >= 150 && rgb[1].get<int>() < 60) << "edge pixel " << rgb.dump();
  }
}

}  // namespace
