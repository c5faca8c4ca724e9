// SPDX-License-Identifier: MIT
// The programs on Windows, run as a user runs them: in a folder with a name in several scripts,
// on names in several scripts, replacing files, refused where cmd's `>` is refused, and stopped
// part way by a console event. Each test looks at what is on disk afterwards. The programs
// stand beside this test program.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

using bytes = std::vector<std::uint8_t>;

std::wstring here()
{
    wchar_t path[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring p(path, n);
    return p.substr(0, p.find_last_of(L"\\/") + 1);
}

std::wstring wide(const std::string& utf8)
{
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

bytes read_file(const std::wstring& name)
{
    const HANDLE h = CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, 0, nullptr);
    bytes data;
    if (h == INVALID_HANDLE_VALUE)
        return data;
    std::uint8_t chunk[65536];
    DWORD got = 0;
    while (ReadFile(h, chunk, sizeof chunk, &got, nullptr) && got > 0)
        data.insert(data.end(), chunk, chunk + got);
    CloseHandle(h);
    return data;
}

void write_file(const std::wstring& name, const bytes& data)
{
    const HANDLE h = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD put = 0;
    ASSERT_TRUE(WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &put, nullptr));
    CloseHandle(h);
}

// FormatMessageW's text for a Windows error, in UTF-8, without its closing period and line end.
std::string system_text(DWORD error)
{
    wchar_t buffer[512];
    DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0, buffer, 512,
                             nullptr);
    while (n > 0 && (buffer[n - 1] == L'\r' || buffer[n - 1] == L'\n' || buffer[n - 1] == L' ' || buffer[n - 1] == L'.'))
        --n;
    char out[1024];
    const int m = WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(n), out, sizeof out, nullptr, nullptr);
    return std::string(out, static_cast<std::size_t>(m));
}

bytes text(const std::string& s)
{
    return bytes(s.begin(), s.end());
}

bytes example(const char* name)
{
    std::ifstream in(std::string(TROVIK_SOURCE_DIR) + "/examples/" + name, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(in), {});
}

// A fresh folder named in three scripts, removed with its contents at the end.
struct unicode_folder {
    std::wstring path;
    unicode_folder()
    {
        wchar_t temp[MAX_PATH];
        GetTempPathW(MAX_PATH, temp);
        static unsigned made = 0;
        path = std::wstring(temp) + wide("trovik Ünïcødé папка 文件夹 ") + std::to_wstring(GetCurrentProcessId()) + L"-" +
               std::to_wstring(++made) + L"\\";
        CreateDirectoryW(path.c_str(), nullptr);
    }
    ~unicode_folder()
    {
        for (const std::wstring& name : names()) {
            SetFileAttributesW((path + name).c_str(), FILE_ATTRIBUTE_NORMAL);
            DeleteFileW((path + name).c_str());
        }
        RemoveDirectoryW(path.c_str());
    }
    std::wstring operator/(const std::string& name) const { return path + wide(name); }
    std::vector<std::wstring> names() const
    {
        std::vector<std::wstring> found;
        WIN32_FIND_DATAW entry;
        const HANDLE h = FindFirstFileW((path + L"*").c_str(), &entry);
        if (h == INVALID_HANDLE_VALUE)
            return found;
        do {
            const std::wstring n = entry.cFileName;
            if (n != L"." && n != L"..")
                found.push_back(n);
        } while (FindNextFileW(h, &entry));
        FindClose(h);
        std::sort(found.begin(), found.end());
        return found;
    }
    std::vector<std::wstring> expect(std::vector<std::string> utf8) const
    {
        std::vector<std::wstring> w;
        for (const std::string& n : utf8)
            w.push_back(wide(n));
        std::sort(w.begin(), w.end());
        return w;
    }
};

struct run_result {
    DWORD status = 0;
    std::string out, err;
};

std::wstring quoted(const std::wstring& arg)
{
    return L"\"" + arg + L"\"";
}

// Starts program (beside this test) with args in folder; standard output and error go to
// files there that finish reads.
struct child {
    PROCESS_INFORMATION info{};
    std::wstring out_name, err_name;
    HANDLE out = INVALID_HANDLE_VALUE, err = INVALID_HANDLE_VALUE;

    child(const wchar_t* program, const std::vector<std::wstring>& args, const std::wstring& scratch, DWORD flags = 0,
          HANDLE input = nullptr, const wchar_t* folder = nullptr)
    {
        std::wstring line = quoted(here() + program);
        for (const std::wstring& a : args)
            line += L" " + quoted(a);
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        out_name = scratch + L"out";
        err_name = scratch + L"err";
        out = CreateFileW(out_name.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0, nullptr);
        err = CreateFileW(err_name.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0, nullptr);
        STARTUPINFOW start{};
        start.cb = sizeof start;
        start.dwFlags = STARTF_USESTDHANDLES;
        start.hStdInput = input != nullptr ? input : GetStdHandle(STD_INPUT_HANDLE);
        start.hStdOutput = out;
        start.hStdError = err;
        if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, flags, nullptr, folder, &start, &info))
            ADD_FAILURE() << "CreateProcessW failed: " << GetLastError();
    }
    run_result finish()
    {
        run_result r;
        WaitForSingleObject(info.hProcess, INFINITE);
        GetExitCodeProcess(info.hProcess, &r.status);
        CloseHandle(info.hProcess);
        CloseHandle(info.hThread);
        CloseHandle(out);
        CloseHandle(err);
        const bytes o = read_file(out_name), e = read_file(err_name);
        r.out.assign(o.begin(), o.end());
        r.err.assign(e.begin(), e.end());
        DeleteFileW(out_name.c_str());
        DeleteFileW(err_name.c_str());
        return r;
    }
};

// The child's standard streams live in a scratch folder of their own, so that the folder
// under test holds only what the run made.
struct scratch_folder : unicode_folder {};

run_result run(const wchar_t* program, const std::vector<std::wstring>& args)
{
    scratch_folder scratch;
    child c(program, args, scratch.path);
    return c.finish();
}

const bytes hello_pak = example("hello.pak");
const bytes hello_txt = example("hello.txt");

TEST(windows_programs, unpack_pack_and_inspect_names_in_several_scripts)
{
    ASSERT_FALSE(hello_pak.empty());
    unicode_folder dir;
    write_file(dir / "héllo мир 你好.pak", hello_pak);

    run_result r = run(L"trovik.exe", {L"/i:" + (dir / "héllo мир 你好.pak"), L"/o:" + (dir / "日本語 ü.txt")});
    EXPECT_EQ(r.status, 0u) << r.err;
    EXPECT_EQ(read_file(dir / "日本語 ü.txt"), hello_txt);

    r = run(L"trovik-pack.exe", {L"/i:" + (dir / "日本語 ü.txt"), L"/o:" + (dir / "ещё раз.pak")});
    EXPECT_EQ(r.status, 0u) << r.err;
    r = run(L"trovik.exe", {L"/i:" + (dir / "ещё раз.pak"), L"/o:" + (dir / "again.txt")});
    EXPECT_EQ(r.status, 0u) << r.err;
    EXPECT_EQ(read_file(dir / "again.txt"), hello_txt);

    r = run(L"trovik-info.exe", {dir / "héllo мир 你好.pak"});
    EXPECT_EQ(r.status, 0u) << r.err;
    // The name comes out in UTF-8, as it came in.
    EXPECT_NE(r.out.find("ok  "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("héllo мир 你好.pak"), std::string::npos) << r.out;

    EXPECT_EQ(dir.names(), dir.expect({"héllo мир 你好.pak", "日本語 ü.txt", "ещё раз.pak", "again.txt"}));
}

TEST(windows_programs, default_names_end_a_directory_part_at_either_slash)
{
    unicode_folder dir;
    CreateDirectoryW((dir / "my.dir").c_str(), nullptr);
    write_file(dir / "my.dir\\game.txt", hello_txt);
    const run_result r = run(L"trovik-pack.exe", {L"/i:" + (dir / "my.dir\\game.txt")});
    EXPECT_EQ(r.status, 0u) << r.err;
    EXPECT_FALSE(read_file(dir / "my.dir\\game.pak").empty());
    DeleteFileW((dir / "my.dir\\game.txt").c_str());
    DeleteFileW((dir / "my.dir\\game.pak").c_str());
    RemoveDirectoryW((dir / "my.dir").c_str());
    EXPECT_EQ(dir.names(), dir.expect({})) << "nothing beside the folder";
}

TEST(windows_programs, names_past_260_characters_in_all)
{
    // A working folder near the limit and a name within the programs' 255 bytes, which together
    // pass MAX_PATH: created, then replaced.
    unicode_folder dir;
    const std::wstring deep = dir.path + std::wstring(200 - std::min<std::size_t>(dir.path.size(), 150), L'd');
    const std::wstring sub(120, L'e');
    ASSERT_TRUE(CreateDirectoryW(deep.c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryW((L"\\\\?\\" + deep + L"\\" + sub).c_str(), nullptr));
    const std::wstring inner = L"\\\\?\\" + deep + L"\\" + sub + L"\\";
    write_file(inner + L"in.pak", hello_pak);
    ASSERT_GT((deep + L"\\" + sub + L"\\out.txt").size(), std::size_t{MAX_PATH});
    for (int pass = 0; pass < 2; ++pass) {
        scratch_folder scratch;
        child c(L"trovik.exe", {L"/i:" + sub + L"\\in.pak", L"/o:" + sub + L"\\out.txt"}, scratch.path, 0, nullptr,
                deep.c_str());
        const run_result r = c.finish();
        EXPECT_EQ(r.status, 0u) << r.err;
        EXPECT_EQ(read_file(inner + L"out.txt"), hello_txt) << pass;
    }
    DeleteFileW((inner + L"in.pak").c_str());
    DeleteFileW((inner + L"out.txt").c_str());
    EXPECT_TRUE(RemoveDirectoryW(inner.c_str())) << "nothing else was left there";
    RemoveDirectoryW(deep.c_str());
}

TEST(windows_programs, an_existing_file_is_replaced_whole_and_nothing_is_left_beside_it)
{
    unicode_folder dir;
    write_file(dir / "in.pak", hello_pak);
    write_file(dir / "старый.txt", text("the old content, longer than the new one would be if cut ....."));
    SetFileAttributesW((dir / "старый.txt").c_str(), FILE_ATTRIBUTE_HIDDEN);
    const run_result r = run(L"trovik.exe", {L"/i:" + (dir / "in.pak"), L"/o:" + (dir / "старый.txt")});
    EXPECT_EQ(r.status, 0u) << r.err;
    EXPECT_EQ(read_file(dir / "старый.txt"), hello_txt);
    EXPECT_TRUE(GetFileAttributesW((dir / "старый.txt").c_str()) & FILE_ATTRIBUTE_HIDDEN) << "the old file's attributes";
    EXPECT_EQ(dir.names(), dir.expect({"in.pak", "старый.txt"}));
}

TEST(windows_programs, refused_outputs_keep_their_content)
{
    unicode_folder dir;
    write_file(dir / "in.pak", hello_pak);
    const bytes old = text("keep me");

    // A read-only file, refused as cmd's `>` refuses it.
    write_file(dir / "read-only.txt", old);
    SetFileAttributesW((dir / "read-only.txt").c_str(), FILE_ATTRIBUTE_READONLY);
    run_result r = run(L"trovik.exe", {L"/i:" + (dir / "in.pak"), L"/o:" + (dir / "read-only.txt")});
    EXPECT_EQ(r.status, 255u);
    EXPECT_EQ(r.err, "open failed on output file: Permission denied\n");
    EXPECT_EQ(read_file(dir / "read-only.txt"), old);

    // A file another program holds open without sharing it.
    write_file(dir / "held.txt", old);
    const HANDLE held = CreateFileW((dir / "held.txt").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    r = run(L"trovik.exe", {L"/i:" + (dir / "in.pak"), L"/o:" + (dir / "held.txt")});
    CloseHandle(held);
    EXPECT_EQ(r.status, 255u);
    // The system's own words for it ("The process cannot access the file because it is being
    // used by another process"; Wine: "Sharing violation"), not the C runtime's "Permission denied".
    EXPECT_EQ(r.err, "open failed on output file: " + system_text(ERROR_SHARING_VIOLATION) + "\n");
    EXPECT_EQ(read_file(dir / "held.txt"), old);

    // One it shares for writing but not for deletion: opened, but the new file cannot be moved
    // over it at the end.
    write_file(dir / "shared.txt", old);
    const HANDLE shared = CreateFileW((dir / "shared.txt").c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(shared, INVALID_HANDLE_VALUE);
    r = run(L"trovik.exe", {L"/i:" + (dir / "in.pak"), L"/o:" + (dir / "shared.txt")});
    CloseHandle(shared);
    EXPECT_EQ(r.status, 255u);
    EXPECT_EQ(r.err.rfind("write failed on output file: ", 0), 0u) << r.err;
    EXPECT_EQ(read_file(dir / "shared.txt"), old);

    EXPECT_EQ(dir.names(), dir.expect({"in.pak", "read-only.txt", "held.txt", "shared.txt"}));
}

TEST(windows_programs, nul_runs_the_check_alone)
{
    unicode_folder dir;
    write_file(dir / "in.pak", hello_pak);
    bytes damaged = hello_pak;
    damaged[damaged.size() - 64] = 0xFF;  // the trailer's block offset, past the end
    damaged[damaged.size() - 63] = 0xFF;
    write_file(dir / "bad.pak", damaged);
    for (const wchar_t* nul : {L"NUL", L"nul", L"NUL.txt"}) {
        run_result r = run(L"trovik.exe", {L"/i:" + (dir / "in.pak"), std::wstring(L"/o:") + nul});
        EXPECT_EQ(r.status, 0u) << r.err;
        r = run(L"trovik.exe", {L"/i:" + (dir / "bad.pak"), std::wstring(L"/o:") + nul});
        EXPECT_EQ(r.status, 255u);
        EXPECT_NE(r.err.find("beyond the end of the packed file"), std::string::npos) << r.err;
    }
    EXPECT_EQ(dir.names(), dir.expect({"in.pak", "bad.pak"}));
}

TEST(windows_programs, standard_input_passes_every_byte)
{
    // The packed example holds a Ctrl-Z (the end of a stream in text mode) and line ends; it
    // comes through a pipe, which the program reads as a stream.
    HANDLE read_end = nullptr, write_end = nullptr;
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    ASSERT_TRUE(CreatePipe(&read_end, &write_end, &inherit, 0));
    SetHandleInformation(write_end, HANDLE_FLAG_INHERIT, 0);
    scratch_folder scratch;
    child c(L"trovik-info.exe", {L"-"}, scratch.path, 0, read_end);
    CloseHandle(read_end);
    DWORD put = 0;
    EXPECT_TRUE(WriteFile(write_end, hello_pak.data(), static_cast<DWORD>(hello_pak.size()), &put, nullptr));
    CloseHandle(write_end);
    const run_result r = c.finish();
    EXPECT_EQ(r.status, 0u) << r.err;
    EXPECT_NE(r.out.find("          410          521"), std::string::npos) << r.out;
}

TEST(windows_programs, a_console_event_part_way_leaves_the_old_content_and_no_other_file)
{
    // A large input packed at the best level takes long enough to be stopped while the new file
    // is being written beside the old one.
    unicode_folder dir;
    bytes big(48u << 20);
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    for (std::size_t i = 0; i < big.size(); ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        big[i] = static_cast<std::uint8_t>('a' + (x >> 40) % 8);
    }
    write_file(dir / "big.txt", big);
    const bytes old = text("old packed content");
    write_file(dir / "big.pak", old);

    // The event goes to every process of a console, this one too, which lets it pass: a console
    // of its own first (a test run from CTest has only Wine's stand-in, which takes no event).
    // Ctrl-C rather than Ctrl-Break to a new process group, which Wine 8 refuses.
    FreeConsole();
    ASSERT_TRUE(AllocConsole()) << GetLastError();
    SetConsoleCtrlHandler([](DWORD) -> BOOL { return TRUE; }, TRUE);
    scratch_folder scratch;
    child c(L"trovik-pack.exe", {L"/i:" + (dir / "big.txt"), L"/o:" + (dir / "big.pak"), L"/l:9", L"/j:1"}, scratch.path);
    // Wait for the new file beside the old one, then press Ctrl-C.
    bool seen = false;
    for (int i = 0; i < 3000 && !seen; ++i) {
        for (const std::wstring& n : dir.names())
            seen = seen || n.rfind(L".trovik-", 0) == 0;
        if (!seen)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(seen) << "the run made its new file";
    ASSERT_TRUE(GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) << GetLastError();
    const run_result r = c.finish();
    EXPECT_EQ(r.status, static_cast<DWORD>(STATUS_CONTROL_C_EXIT)) << r.err;
    EXPECT_EQ(read_file(dir / "big.pak"), old);
    EXPECT_EQ(dir.names(), dir.expect({"big.txt", "big.pak"}));
}

}  // namespace
