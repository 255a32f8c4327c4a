/*
 * Finds resources of the plug-in's bundle. It locates the loaded shared library with dladdr, takes
 * that library's folder, and builds a file URL only when a regular file exists at folder/resource
 * folder/name. Nothing is cached, so every call repeats the lookup and the stat.
 */
#include "Bundle.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <string>

#include "Texts.h"
#include "ulmo_audio/OpenCodes.h"

namespace ulmo_audio {
namespace {

// Asks dladdr which loaded image contains a function of this library. For example, "/a/b/lib.so"
// gives "/a/b", a path with no slash gives ".", and a failed lookup gives an empty string.
std::string BundleFolder() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<const void*>(&CopyBundleResourceURL), &info) == 0 || info.dli_fname == nullptr) {
    return {};
  }
  std::string library = info.dli_fname;
  const auto slash = library.rfind('/');
  return slash == std::string::npos ? std::string(".") : library.substr(0, slash);
}

}  // namespace

CFURLRef CopyBundleResourceURL(CFStringRef bundleIdentifier, CFStringRef resourceName) {
  if (!CFEqual(bundleIdentifier, texts::kBundleIdentifier)) return nullptr;
  // CFStringGetCStringPtr can return null when no direct UTF-8 pointer is available, and in that
  // case the function returns null.
  const char* name = CFStringGetCStringPtr(resourceName, kCFStringEncodingUTF8);
  const std::string folder = BundleFolder();
  if (name == nullptr || folder.empty()) return nullptr;
  const std::string path = folder + "/" + ulmo_audio_codes::kResourceFolder + "/" + name;
  struct stat status {};
  // This check rejects both missing paths and directories.
  if (stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return nullptr;
  CFStringRef pathString = CFStringCreateWithCString(kCFAllocatorDefault, path.c_str(), kCFStringEncodingUTF8);
  CFURLRef url = CFURLCreateWithFileSystemPath(kCFAllocatorDefault, pathString);
  // Only the temporary path string is released. The caller owns the returned URL.
  CFRelease(pathString);
  return url;
}

}  // namespace ulmo_audio
