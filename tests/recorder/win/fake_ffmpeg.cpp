// A stand-in for the Windows FFmpeg: each run's arguments on a line of
// FAKE_FFMPEG_LOG; "-formats" answers FAKE_FFMPEG_FORMATS; a recording run
// (its last argument a segment pattern) makes segments 000 and 001, takes
// "q" on standard input (logged as "quit asked") and never ends by itself.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  std::string line;
  for (int i = 1; i < argc; ++i) line += std::string(i > 1 ? " " : "") + argv[i];
  const char* log_path = std::getenv("FAKE_FFMPEG_LOG");
  auto log = [&](const std::string& text) {
    if (!log_path) return;
    if (FILE* f = std::fopen(log_path, "ab")) {
      std::fprintf(f, "%s\n", text.c_str());
      std::fclose(f);
    }
  };
  log(line);
  if (argc > 2 && std::string(argv[2]) == "-formats") {
    const char* formats = std::getenv("FAKE_FFMPEG_FORMATS");
    std::fputs(formats ? formats : "", stdout);
    return 0;
  }
  const std::string pattern = argv[argc - 1];
  const auto mark = pattern.find("%03d");
  if (mark == std::string::npos) return 0;
  for (const char* index : {"000", "001"}) {
    std::string name = pattern;
    name.replace(mark, 4, index);
    if (FILE* f = std::fopen(name.c_str(), "wb")) std::fclose(f);
  }
  char c;
  DWORD n = 0;
  while (::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), &c, 1, &n, nullptr) && n == 1)
    if (c == 'q') log("quit asked");
  ::Sleep(INFINITE);
}
