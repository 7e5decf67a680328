// Running out of memory in this process: the work at hand fails like any
// other, and the windows, the update check and the program go on.
#include "built_window.h"
#include "failing_allocations.h"
#include "http_test_server.h"

#include "shell/properties.h"
#include "shell/wide.h"
#include "update/update_check.h"
#include "update/update_window.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tandrel {
namespace {

using testing::AllocationFailure;
using testing::FailingAllocations;

// A help text in a file of its own, for a button that loads it.
class HelpFile {
  public:
    HelpFile() {
        wchar_t folder[MAX_PATH] = {};
        GetTempPathW(MAX_PATH, folder);
        path_ = std::wstring(folder) + L"帮助 " + std::to_wstring(GetCurrentProcessId()) + L".txt";
        gbkPath_ = Narrow(path_);
        HANDLE file = CreateFileW(path_.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
        DWORD written = 0;
        WriteFile(file, kText.data(), static_cast<DWORD>(kText.size()), &written, nullptr);
        CloseHandle(file);
    }
    ~HelpFile() { DeleteFileW(path_.c_str()); }
    HelpFile(const HelpFile&) = delete;
    HelpFile& operator=(const HelpFile&) = delete;

    std::string_view GbkPath() const { return gbkPath_; }

    static constexpr std::string_view kText = "第一行\r\n第二行";

  private:
    std::wstring path_;
    std::string gbkPath_;
};

WindowSpec HelpWindow(std::string_view path) {
    WindowSpec w;
    w.id = WindowId::UpdateLog;
    w.caption = "help";
    w.width = 300;
    w.height = 300;
    w.onCreated = {LoadTextFile(path, "编辑框1")};
    w.controls = {
        EditBox("编辑框1", "", {10, 10, 260, 150}, "", FontSpec{"新宋体", 12}, kViewerBox),
        Label("标签1", "", {10, 170, 200, 30}, "一段比较长的标签文字", FontSpec{"新宋体", 16},
              kBlack, kWhite, kLeftCentre),
        Button("按钮1", "", {10, 210, 100, 30}, "载入", kGuiFont, {LoadTextFile(path, "编辑框2")}),
        EditBox("编辑框2", "", {120, 210, 150, 30}, "", kGuiFont, kResultBox),
    };
    return w;
}

AllocationFailure OnThisThread(std::size_t succeedFirst = 0) {
    return {GetCurrentThreadId(), succeedFirst, 0};
}

void Click(const BuiltWindow& window, std::string_view button) {
    SendMessageW(window.Handle(), WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(window.Control(button)), 0),
                 reinterpret_cast<LPARAM>(window.Control(button)));
}

TEST(OutOfMemory, ClickFailsAndTheNextClickWorks) {
    const HelpFile help;
    const WindowSpec spec = HelpWindow(help.GbkPath());
    BuiltWindow window(spec);
    ASSERT_NE(window.Handle(), nullptr);
    int failed = 0;
    {
        const FailingAllocations failing(OnThisThread());
        Click(window, "按钮1");
        failed = failing.Failed();
    }
    EXPECT_GT(failed, 0);
    EXPECT_EQ(GetText(window.Handle(), "编辑框2"), "");
    Click(window, "按钮1");
    EXPECT_EQ(GetText(window.Handle(), "编辑框2"), HelpFile::kText);
}

TEST(OutOfMemory, LabelPaintFailsAndTheNextPaintShowsTheCaption) {
    const HelpFile help;
    const WindowSpec spec = HelpWindow(help.GbkPath());
    BuiltWindow window(spec);
    HWND label = window.Control("标签1");
    ASSERT_NE(label, nullptr);
    int failed = 0;
    InvalidateRect(label, nullptr, TRUE);
    {
        const FailingAllocations failing(OnThisThread());
        UpdateWindow(label);
        failed = failing.Failed();
    }
    EXPECT_GT(failed, 0);
    EXPECT_FALSE(GetUpdateRect(label, nullptr, FALSE)) << "the failed paint is not asked again";
    InvalidateRect(label, nullptr, TRUE);
    UpdateWindow(label);
    EXPECT_GT(InkedPixels(label), 20);
}

BOOL CALLBACK CollectWindow(HWND hwnd, LPARAM list) {
    reinterpret_cast<std::vector<HWND>*>(list)->push_back(hwnd);
    return TRUE;
}

std::vector<HWND> ThreadWindows() {
    std::vector<HWND> windows;
    EnumThreadWindows(GetCurrentThreadId(), CollectWindow, reinterpret_cast<LPARAM>(&windows));
    return windows;
}

// Memory runs out at every allocation of the build in turn: the build either
// fails and leaves no window behind, or gives the whole window.
TEST(OutOfMemory, WindowIsBuiltWholeOrNotAtAll) {
    const HelpFile help;
    const WindowSpec spec = HelpWindow(help.GbkPath());
    int builtWithFailures = 0;
    for (std::size_t succeed = 0; succeed < 10000; ++succeed) {
        SCOPED_TRACE(succeed);
        const std::vector<HWND> before = ThreadWindows();
        bool destroyed = false;
        HWND hwnd = nullptr;
        int failed = 0;
        {
            const FailingAllocations failing(OnThisThread(succeed));
            hwnd = BuildWindow(spec, nullptr, &destroyed);
            failed = failing.Failed();
        }
        if (hwnd == nullptr) {
            ASSERT_GT(failed, 0);
            EXPECT_EQ(ThreadWindows(), before);
            EXPECT_EQ(OpenInstance(spec.id), nullptr);
            continue;
        }
        for (const ControlSpec& control : spec.controls) {
            EXPECT_NE(ControlHandle(hwnd, control.name), nullptr) << control.name;
        }
        // Only the help text may be missing: its loading fails on its own.
        const std::string text = GetText(hwnd, "编辑框1");
        EXPECT_TRUE(text.empty() || text == HelpFile::kText);
        DestroyWindow(hwnd);
        EXPECT_TRUE(destroyed);
        Pump(0);
        if (failed == 0) {
            EXPECT_EQ(text, HelpFile::kText);
            break;
        }
        ++builtWithFailures;
    }
    EXPECT_GT(builtWithFailures, 0) << "a failed help text still gives the window";
}

std::string Response(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=gbk\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// A top-level window of this process with the class and title, or null.
HWND FindOwnWindow(const wchar_t* className, std::string_view title) {
    HWND found = nullptr;
    while ((found = FindWindowExW(nullptr, found, className, Widen(title).c_str())) != nullptr) {
        DWORD process = 0;
        GetWindowThreadProcessId(found, &process);
        if (process == GetCurrentProcessId()) {
            return found;
        }
    }
    return nullptr;
}

bool HasStaticText(HWND box, std::string_view text) {
    for (HWND child = GetWindow(box, GW_CHILD); child != nullptr;
         child = GetWindow(child, GW_HWNDNEXT)) {
        wchar_t shown[256] = {};
        GetWindowTextW(child, shown, 256);
        if (Narrow(shown) == text) {
            return true;
        }
    }
    return false;
}

// The update check's worker runs out of memory while it reads a page well
// under the page limit: the check fails with its usual notice.
TEST(OutOfMemory, UpdateCheckFailsWithItsNotice) {
    HttpTestServer server(TANDREL_TEST_HTTP_PORT);
    ASSERT_NE(server.Port(), 0);
    const std::string page = "////开始最新版本=9<p>程序标题=新<p>更新地址=https://example.com/<p>"
                             "更新内容=a<p>////结束" +
                             std::string(std::size_t{2} << 20, ' ');
    server.Respond("/announcement.html", Response(page));
    BuiltWindow window(UpdateCheckWindowSpec());
    ASSERT_NE(window.Handle(), nullptr);
    HWND notice = nullptr;
    int failed = 0;
    {
        const FailingAllocations failing({0, 0, std::size_t{1} << 20});
        StartUpdateCheck(window.Handle());
        for (int waited = 0; waited < 300 && notice == nullptr; ++waited) {
            Pump(50);
            notice = FindOwnWindow(L"#32770", "友情提醒");
        }
        failed = failing.Failed();
    }
    ASSERT_NE(notice, nullptr);
    EXPECT_GT(failed, 0);
    EXPECT_TRUE(HasStaticText(notice, "检测更新失败。"));
    EXPECT_EQ(GetText(window.Handle(), ""), "检查更新") << "nothing changes";
    PostMessageW(notice, WM_COMMAND, IDOK, 0);
    for (int waited = 0; waited < 100 && IsWindow(notice); ++waited) {
        Pump(50);
    }
    EXPECT_FALSE(IsWindow(notice));
}

} // namespace
} // namespace tandrel
