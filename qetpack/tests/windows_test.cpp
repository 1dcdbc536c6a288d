// What only Windows has: device names in every folder, reparse points, files that another program
// holds open, and console stop events. The built qetpack.exe is run as a user would run it.
#include <windows.h>
#include <winioctl.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

fs::path u8(std::string_view text) { return fs::path(std::u8string(text.begin(), text.end())); }

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void spit(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::u8string name = entry.path().filename().u8string();
    names.emplace(name.begin(), name.end());
  }
  return names;
}

// The program to run. A build under Wine names it by its Unix path, which Wine itself maps.
std::wstring qetpack_path() {
  const fs::path built(QETPACK_PATH);
  if (!built.wstring().starts_with(L"/")) return built.wstring();
  using ToDos = WCHAR* (*)(const char*);
  const auto to_dos = reinterpret_cast<ToDos>(reinterpret_cast<void*>(
      ::GetProcAddress(::GetModuleHandleW(L"kernel32"), "wine_get_dos_file_name")));
  if (to_dos == nullptr) return built.wstring();
  WCHAR* dos = to_dos(QETPACK_PATH);
  if (dos == nullptr) return built.wstring();
  std::wstring path(dos);
  ::HeapFree(::GetProcessHeap(), 0, dos);
  return path;
}

// One argument as the C runtime's parser reads it back: quoted, backslashes doubled before a quote.
std::wstring quoted(const std::wstring& arg) {
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, L'\\');
  return out + L"\"";
}

std::string id_name(std::uint32_t id) {
  char name[16];
  std::snprintf(name, sizeof name, "0x%08X", static_cast<unsigned>(id));
  return name;
}

struct Outcome {
  DWORD status = 0;
  std::string out;
  std::string err;
};

// A qetpack run in `dir`, its standard output and error to files beside the test's own; `input`
// is its standard input when given. The process is started at once and waited for by wait().
class Qetpack {
 public:
  Qetpack(const fs::path& dir, const std::vector<std::string>& args, DWORD flags = 0,
          HANDLE input = nullptr)
      : out_path_(dir.parent_path() / (dir.filename().wstring() + L".out")),
        err_path_(dir.parent_path() / (dir.filename().wstring() + L".err")) {
    std::wstring command = quoted(qetpack_path());
    for (const std::string& arg : args) command += L" " + quoted(u8(arg).wstring());
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    const auto output = [&](const fs::path& path) {
      return ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0,
                           nullptr);
    };
    out_ = output(out_path_);
    err_ = output(err_path_);
    HANDLE null_in = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   &inherit, OPEN_EXISTING, 0, nullptr);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input ? input : null_in;
    startup.hStdOutput = out_;
    startup.hStdError = err_;
    started_ = ::CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, flags, nullptr,
                                dir.c_str(), &startup, &process_) != 0;
    ::CloseHandle(null_in);
  }
  Qetpack(const Qetpack&) = delete;
  Qetpack& operator=(const Qetpack&) = delete;
  ~Qetpack() {
    if (started_) {
      if (::WaitForSingleObject(process_.hProcess, 0) == WAIT_TIMEOUT)
        ::TerminateProcess(process_.hProcess, 99);
      ::CloseHandle(process_.hProcess);
      ::CloseHandle(process_.hThread);
    }
    close_outputs();
    std::error_code ignored;
    fs::remove(out_path_, ignored);
    fs::remove(err_path_, ignored);
  }
  bool started() const { return started_; }
  DWORD id() const { return process_.dwProcessId; }
  HANDLE handle() const { return process_.hProcess; }
  Outcome wait() {
    if (!started_) return Outcome{~DWORD{0}, "", "could not start " QETPACK_PATH};
    Outcome run;
    ::WaitForSingleObject(process_.hProcess, INFINITE);
    ::GetExitCodeProcess(process_.hProcess, &run.status);
    close_outputs();
    run.out = slurp(out_path_);
    run.err = slurp(err_path_);
    return run;
  }

 private:
  void close_outputs() {
    for (HANDLE* h : {&out_, &err_}) {
      if (*h != INVALID_HANDLE_VALUE) ::CloseHandle(*h);
      *h = INVALID_HANDLE_VALUE;
    }
  }
  fs::path out_path_;
  fs::path err_path_;
  HANDLE out_ = INVALID_HANDLE_VALUE;
  HANDLE err_ = INVALID_HANDLE_VALUE;
  PROCESS_INFORMATION process_{};
  bool started_ = false;
};

// "Wine 8.0" under Wine, else "Windows": what a skipped case names as what lacks its means.
std::string system_name() {
  using Version = const char* (*)();
  const auto version = reinterpret_cast<Version>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll"), "wine_get_version")));
  return version ? std::string("Wine ") + version() : "Windows";
}

bool is_reparse_point(const fs::path& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// The reparse points a test makes, and why one could not be made: 0, or the system's error code.
// Wine's CreateSymbolicLinkW reports success and makes nothing, so the point is looked at after.
DWORD made_reparse_point(const fs::path& link) {
  const DWORD attributes = ::GetFileAttributesW(link.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return ::GetLastError();
  return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) ? 0 : ERROR_NOT_SUPPORTED;
}

DWORD make_symbolic_link(const fs::path& link, const fs::path& target, DWORD flags) {
  flags |= SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
  if (!::CreateSymbolicLinkW(link.c_str(), target.c_str(), flags)) return ::GetLastError();
  return made_reparse_point(link);
}

DWORD make_folder_link(const fs::path& link, const fs::path& target) {
  return make_symbolic_link(link, target, SYMBOLIC_LINK_FLAG_DIRECTORY);
}

DWORD make_file_link(const fs::path& link, const fs::path& target) {
  return make_symbolic_link(link, target, 0);
}

// A junction: an empty folder given a mount point's reparse data, which any user may set.
DWORD make_junction(const fs::path& link, const fs::path& target) {
  if (!::CreateDirectoryW(link.c_str(), nullptr)) return ::GetLastError();
  const std::wstring print = fs::absolute(target).wstring();
  const std::wstring substitute = L"\\??\\" + print;
  const std::size_t names = (substitute.size() + 1 + print.size() + 1) * sizeof(wchar_t);
  // Tag, data length and a reserved word, then the two names' offsets and lengths, then the names.
  std::vector<unsigned char> data(8 + 8 + names);
  const auto put16 = [&](std::size_t at, std::size_t value) {
    const auto v = static_cast<WORD>(value);
    std::memcpy(&data[at], &v, sizeof v);
  };
  const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
  std::memcpy(&data[0], &tag, sizeof tag);
  put16(4, 8 + names);
  put16(8, 0);
  put16(10, substitute.size() * sizeof(wchar_t));
  put16(12, (substitute.size() + 1) * sizeof(wchar_t));
  put16(14, print.size() * sizeof(wchar_t));
  std::memcpy(&data[16], substitute.c_str(), (substitute.size() + 1) * sizeof(wchar_t));
  std::memcpy(&data[16 + (substitute.size() + 1) * sizeof(wchar_t)], print.c_str(),
              (print.size() + 1) * sizeof(wchar_t));
  HANDLE folder = ::CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (folder == INVALID_HANDLE_VALUE) return ::GetLastError();
  DWORD returned = 0;
  const BOOL set =
      ::DeviceIoControl(folder, FSCTL_SET_REPARSE_POINT, data.data(),
                        static_cast<DWORD>(data.size()), nullptr, 0, &returned, nullptr);
  const DWORD error = set ? 0 : ::GetLastError();
  ::CloseHandle(folder);
  return error ? error : made_reparse_point(link);
}

class Windows : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<unsigned> serial{0};
    dir_ =
        fs::temp_directory_path() / ("qetpack-windows-" + std::to_string(::GetCurrentProcessId()) +
                                     "-" + std::to_string(serial++));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  Outcome run(const std::vector<std::string>& args) { return Qetpack(dir_, args).wait(); }
  fs::path dir_;
};

// Escaped as %XX where Windows would open a device, drop a dot or refuse the name, the same as on
// Linux: the manifest packs the folder back into the same archive.
TEST_F(Windows, NamesWindowsCannotHoldAreEscapedAndPackBack) {
  struct Case {
    std::string_view label;
    std::string_view folder;  // the label's first folder as it lands on disk
  };
  const Case cases[] = {
      {"CON", "%43ON"},
      {"nul.txt", "%6Eul.txt"},
      {"Aux .log", "%41ux .log"},
      {"prn", "%70rn"},
      {"COM1", "%43OM1"},
      {"lpt9", "%6Cpt9"},
      {"com\xC2\xB9", "%63om\xC2\xB9"},
      {"dot.", "dot%2E"},
      {"space ", "space%20"},
      {"<>:\"\\|?*", "%3C%3E%3A%22%5C%7C%3F%2A"},
      {"tab\tctl\x01", "tab%09ctl%01"},
      {"COM0", "COM0"},
  };
  fs::create_directories(dir_ / "src");
  std::string manifest;
  std::set<std::string> folders;
  std::uint32_t id = 0;
  for (const Case& c : cases) {
    ++id;
    std::string label;
    for (const char ch : c.label)
      label += ch == '\\' ? "\\\\" : ch == '\t' ? "\\t" : std::string(1, ch);
    manifest += label + "\t" + std::to_string(id) + "\t-\tfile" + std::to_string(id) + "\n";
    spit(dir_ / "src" / ("file" + std::to_string(id)), "entry " + std::to_string(id));
    folders.emplace(c.folder);
  }
  // Nested: a device name below a folder is a device too.
  manifest += "eor/CON/prn\t99\t-\tfile1\n";
  folders.emplace("eor");
  folders.emplace(".manifest.tsv");
  spit(dir_ / "src" / "m.tsv", manifest);

  Outcome created = run({"create", "--manifest", "src/m.tsv", "orig.qet"});
  ASSERT_EQ(created.status, 0u) << created.err;
  Outcome extracted = run({"extract", "--all", "-C", "out", "orig.qet"});
  ASSERT_EQ(extracted.status, 0u) << extracted.err;
  EXPECT_EQ(names_in(dir_ / "out"), folders);
  id = 0;
  for (const Case& c : cases) {
    ++id;
    const fs::path file = dir_ / "out" / u8(c.folder) / id_name(id);
    EXPECT_EQ(slurp(file), "entry " + std::to_string(id)) << c.label;
  }
  EXPECT_EQ(slurp(dir_ / "out" / "eor" / "%43ON" / "%70rn" / "0x00000063"), "entry 1");

  Outcome copied = run({"create", "--manifest", "out/.manifest.tsv", "copy.qet"});
  ASSERT_EQ(copied.status, 0u) << copied.err;
  const Outcome orig = run({"list", "--json", "orig.qet"});
  ASSERT_EQ(orig.status, 0u) << orig.err;
  EXPECT_EQ(run({"list", "--json", "copy.qet"}).out, orig.out);
}

// extract --all writes beneath DIR only: a reparse point found there is refused when it stands for
// a folder on the way, and replaced itself when it stands at a file's name; what it leads to is
// never written. Where the system cannot make the point, the case says why it skips.
TEST_F(Windows, ExtractAllNeverFollowsAReparsePointInsideDir) {
  struct Case {
    const char* what;
    DWORD (*make)(const fs::path& link, const fs::path& target);
    const char* at;  // beneath out/
    bool leads_to_folder;
  };
  const Case cases[] = {
      {"a symbolic link to a folder", make_folder_link, "eor", true},
      {"a junction", make_junction, "eor", true},
      {"a symbolic link to a file", make_file_link, "eor/portal/0x00000001", false},
  };
  std::string skipped;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path case_dir = dir_ / std::to_string(&c - cases);
    fs::create_directories(case_dir / "outside");
    const fs::path link = case_dir / "out" / u8(c.at);
    fs::create_directories(link.parent_path());
    spit(case_dir / "outside" / "secret", "precious");
    spit(case_dir / "entry", "entry bytes");
    const fs::path target =
        c.leads_to_folder ? case_dir / "outside" : case_dir / "outside" / "secret";
    if (const DWORD error = c.make(link, target); error != 0) {
      skipped += std::string(skipped.empty() ? "" : "; ") + system_name() + " cannot make " +
                 c.what + " (error " + std::to_string(error) + ")";
      continue;
    }
    Outcome created = Qetpack(case_dir, {"create", "a.qet", "eor/portal:1=entry"}).wait();
    ASSERT_EQ(created.status, 0u) << created.err;
    Outcome extracted = Qetpack(case_dir, {"extract", "--all", "-C", "out", "a.qet"}).wait();
    if (c.leads_to_folder) {
      EXPECT_EQ(extracted.status, 1u);
      EXPECT_EQ(extracted.err,
                "Error: failed to write out/eor/portal/0x00000001\n\nCaused by:\n    out/eor is a "
                "symbolic link; links inside the folder are never followed\n");
    } else {
      EXPECT_EQ(extracted.status, 0u) << extracted.err;
      EXPECT_EQ(slurp(link), "entry bytes");
      EXPECT_FALSE(is_reparse_point(link));
    }
    EXPECT_EQ(names_in(case_dir / "outside"), std::set<std::string>{"secret"});
    EXPECT_EQ(slurp(case_dir / "outside" / "secret"), "precious");
  }
  if (!skipped.empty()) GTEST_SKIP() << skipped << ", so extract cannot meet one there";
}

// Another program holds the archive open without letting it be deleted, so it cannot be replaced:
// create says so and leaves the old archive, and no temporary file, behind.
TEST_F(Windows, ReplacingAFileAnotherProgramHoldsKeepsTheOldOne) {
  spit(dir_ / "entry", "new bytes");
  spit(dir_ / "a.qet", "old archive");
  HANDLE held =
      ::CreateFileW((dir_ / "a.qet").c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  const Outcome created = run({"create", "a.qet", "ns:1=entry"});
  ::CloseHandle(held);
  EXPECT_EQ(created.status, 1u);
  EXPECT_EQ(created.err,
            "Error: failed to write a.qet\n\nCaused by:\n    it is open in another program, "
            "which does not let it be replaced\n");
  EXPECT_EQ(slurp(dir_ / "a.qet"), "old archive");
  EXPECT_EQ(names_in(dir_), (std::set<std::string>{"a.qet", "entry"}));
}

// A console's stop event in the middle of create, while the archive is half written: the old
// archive stays and the temporary file goes. The run gets a console of its own, which this test
// joins to send the event, so that nothing else that shares the test's console is stopped.
TEST_F(Windows, AStopInTheMiddleOfCreateLeavesTheOldFileAndNoTemporary) {
  static std::atomic<int> stops_seen{0};
  // The event reaches every process of the console, this one included.
  const auto survive = [](DWORD) -> BOOL {
    ++stops_seen;
    return TRUE;
  };
  ASSERT_TRUE(::SetConsoleCtrlHandler(survive, TRUE));
  struct Case {
    const char* what;
    DWORD event;
  };
  const Case cases[] = {{"Ctrl-C", CTRL_C_EVENT}, {"Ctrl-Break", CTRL_BREAK_EVENT}};
  std::string skipped;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path case_dir = dir_ / c.what;
    fs::create_directories(case_dir);
    spit(case_dir / "first", std::string(1 << 20, 'f'));
    spit(case_dir / "a.qet", "old archive");
    // The second entry is standard input: create waits on it with the archive half written.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE read_end = nullptr, write_end = nullptr;
    ASSERT_TRUE(::CreatePipe(&read_end, &write_end, &inherit, 0));
    ::SetHandleInformation(write_end, HANDLE_FLAG_INHERIT, 0);
    Qetpack create(case_dir, {"create", "a.qet", "ns:1=first", "ns:2=-"}, CREATE_NO_WINDOW,
                   read_end);
    ::CloseHandle(read_end);
    ASSERT_TRUE(create.started());
    DWORD written = 0;
    ::WriteFile(write_end, "some", 4, &written, nullptr);
    // Until the temporary file is there, or create has ended without waiting for its input.
    std::set<std::string> names;
    while ((names = names_in(case_dir)).size() == 2 &&
           ::WaitForSingleObject(create.handle(), 10) == WAIT_TIMEOUT) {
    }
    ASSERT_EQ(names.size(), 3u) << "create ended before it was stopped: " << create.wait().err;
    const int seen = stops_seen;
    ::FreeConsole();
    const bool joined = ::AttachConsole(create.id()) != 0;
    const bool sent = joined && ::GenerateConsoleCtrlEvent(c.event, 0) != 0;
    if (!sent) {
      const DWORD error = ::GetLastError();
      ::FreeConsole();
      ::CloseHandle(write_end);
      skipped += std::string(skipped.empty() ? "" : "; ") + system_name() +
                 (joined ? " sends no " + std::string(c.what) + " event"
                         : " lets no test join a console") +
                 " (error " + std::to_string(error) + ")";
      continue;
    }
    const Outcome stopped = create.wait();
    // This process's own copy of the event comes on a thread of its own; it is let arrive before
    // the console is left, but not waited for without end.
    for (int i = 0; i < 5000 && stops_seen == seen; ++i) ::Sleep(1);
    ::FreeConsole();
    ::CloseHandle(write_end);
    // No status is checked: the system's own handler ends the run, with what status it likes
    // (Wine's with 0).
    EXPECT_EQ(slurp(case_dir / "a.qet"), "old archive") << stopped.err;
    EXPECT_EQ(names_in(case_dir), (std::set<std::string>{"a.qet", "first"}));
  }
  ::SetConsoleCtrlHandler(survive, FALSE);
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

}  // namespace
