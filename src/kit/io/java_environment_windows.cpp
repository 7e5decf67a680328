#include "io/java_environment.h"

#include "core/failure.h"
#include "io/windows_text.h"

#include <windows.h>

#include <array>
#include <string_view>

namespace tandrel::kit {
namespace {

// Where each vendor's installer records its Java homes: the versions are
// subkeys of `key`, each holding `value` (in its `below` subkey when set).
struct VendorKey {
    const wchar_t* key;
    const wchar_t* below;
    const wchar_t* value;
};

constexpr std::array kVendorKeys = {
    VendorKey{L"SOFTWARE\\JavaSoft\\JDK", L"", L"JavaHome"},
    VendorKey{L"SOFTWARE\\JavaSoft\\JRE", L"", L"JavaHome"},
    VendorKey{L"SOFTWARE\\JavaSoft\\Java Development Kit", L"", L"JavaHome"},
    VendorKey{L"SOFTWARE\\JavaSoft\\Java Runtime Environment", L"", L"JavaHome"},
    VendorKey{L"SOFTWARE\\Eclipse Adoptium\\JDK", L"hotspot\\MSI", L"Path"},
    VendorKey{L"SOFTWARE\\Eclipse Adoptium\\JRE", L"hotspot\\MSI", L"Path"},
    VendorKey{L"SOFTWARE\\Eclipse Foundation\\JDK", L"hotspot\\MSI", L"Path"},
    VendorKey{L"SOFTWARE\\Eclipse Foundation\\JRE", L"hotspot\\MSI", L"Path"},
    VendorKey{L"SOFTWARE\\AdoptOpenJDK\\JDK", L"hotspot\\MSI", L"Path"},
    VendorKey{L"SOFTWARE\\AdoptOpenJDK\\JRE", L"hotspot\\MSI", L"Path"},
    VendorKey{L"SOFTWARE\\Microsoft\\JDK", L"hotspot\\MSI", L"Path"},
    VendorKey{L"SOFTWARE\\Semeru\\JDK", L"openj9\\MSI", L"Path"},
    VendorKey{L"SOFTWARE\\Semeru\\JRE", L"openj9\\MSI", L"Path"},
    VendorKey{L"SOFTWARE\\Azul Systems\\Zulu", L"", L"InstallationPath"},
    VendorKey{L"SOFTWARE\\BellSoft\\Liberica", L"", L"InstallationPath"},
};

constexpr const wchar_t* kUserEnvironmentKey = L"Environment";

class RegistryKey {
  public:
    RegistryKey(HKEY parent, const std::wstring& path, REGSAM access) {
        if (RegOpenKeyExW(parent, path.c_str(), 0, access, &key_) != ERROR_SUCCESS) {
            key_ = nullptr;
        }
    }
    RegistryKey(const RegistryKey&) = delete;
    RegistryKey& operator=(const RegistryKey&) = delete;
    ~RegistryKey() {
        if (key_ != nullptr) {
            RegCloseKey(key_);
        }
    }

    explicit operator bool() const { return key_ != nullptr; }
    HKEY Handle() const { return key_; }

    std::vector<std::wstring> Subkeys() const {
        std::vector<std::wstring> names;
        for (DWORD index = 0;; ++index) {
            std::array<wchar_t, 256> name{}; // the longest key name Windows allows
            DWORD length = static_cast<DWORD>(name.size());
            if (RegEnumKeyExW(key_, index, name.data(), &length, nullptr, nullptr, nullptr,
                              nullptr) != ERROR_SUCCESS) {
                return names;
            }
            names.emplace_back(name.data(), length);
        }
    }

    // A string value (REG_SZ or REG_EXPAND_SZ, unexpanded); nothing otherwise.
    std::optional<std::wstring> Text(const wchar_t* name) const {
        DWORD type = 0;
        DWORD bytes = 0;
        if (RegQueryValueExW(key_, name, nullptr, &type, nullptr, &bytes) != ERROR_SUCCESS ||
            (type != REG_SZ && type != REG_EXPAND_SZ)) {
            return std::nullopt;
        }
        std::wstring text(bytes / sizeof(wchar_t) + 1, L'\0');
        bytes = static_cast<DWORD>(text.size() * sizeof(wchar_t));
        if (RegQueryValueExW(key_, name, nullptr, &type, reinterpret_cast<BYTE*>(text.data()),
                             &bytes) != ERROR_SUCCESS) {
            return std::nullopt;
        }
        text.resize(bytes / sizeof(wchar_t));
        while (!text.empty() && text.back() == L'\0') {
            text.pop_back();
        }
        return text;
    }

  private:
    HKEY key_ = nullptr;
};

void AddVendorHomes(HKEY root, REGSAM view, const VendorKey& vendor,
                    std::vector<RegisteredJava>& found) {
    const RegistryKey versions(root, vendor.key, KEY_READ | view);
    if (!versions) {
        return;
    }
    for (const std::wstring& version : versions.Subkeys()) {
        std::wstring path = std::wstring(vendor.key) + L"\\" + version;
        if (*vendor.below != L'\0') {
            path += L"\\" + std::wstring(vendor.below);
        }
        const RegistryKey entry(root, path, KEY_READ | view);
        if (!entry) {
            continue;
        }
        const std::optional<std::wstring> home = entry.Text(vendor.value);
        if (home && !home->empty()) {
            found.push_back({WideToUtf8(*home), WideToUtf8(version)});
        }
    }
}

} // namespace

std::vector<RegisteredJava> RegisteredJavaHomes() {
    std::vector<RegisteredJava> found;
    for (const HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
        for (const REGSAM view : {KEY_WOW64_64KEY, KEY_WOW64_32KEY}) {
            for (const VendorKey& vendor : kVendorKeys) {
                AddVendorHomes(root, view, vendor, found);
            }
        }
    }
    return found;
}

bool HasUserEnvironment() {
    return true;
}

std::optional<std::string> UserEnvironmentValue(const std::string& name) {
    const RegistryKey environment(HKEY_CURRENT_USER, kUserEnvironmentKey, KEY_READ);
    if (!environment) {
        return std::nullopt;
    }
    const std::optional<std::wstring> value = environment.Text(Utf8ToWide(name).c_str());
    if (!value) {
        return std::nullopt;
    }
    return WideToUtf8(*value);
}

void SetUserEnvironmentValue(const std::string& name, const std::string& value, bool expandable) {
    HKEY key = nullptr;
    LSTATUS status = RegCreateKeyExW(HKEY_CURRENT_USER, kUserEnvironmentKey, 0, nullptr, 0,
                                     KEY_SET_VALUE, nullptr, &key, nullptr);
    if (status == ERROR_SUCCESS) {
        const std::wstring wide = Utf8ToWide(value);
        status =
            RegSetValueExW(key, Utf8ToWide(name).c_str(), 0, expandable ? REG_EXPAND_SZ : REG_SZ,
                           reinterpret_cast<const BYTE*>(wide.c_str()),
                           static_cast<DWORD>((wide.size() + 1) * sizeof(wchar_t)));
        RegCloseKey(key);
    }
    if (status != ERROR_SUCCESS) {
        throw Failure("无法设置用户环境变量 " + name + "（" +
                      SystemMessage(static_cast<unsigned long>(status)) + "）");
    }
}

void AnnounceEnvironmentChange() {
    DWORD_PTR result = 0;
    SendMessageTimeoutW(HWND_BROADCAST, WM_SETTINGCHANGE, 0,
                        reinterpret_cast<LPARAM>(L"Environment"), SMTO_ABORTIFHUNG, 5000, &result);
}

} // namespace tandrel::kit
