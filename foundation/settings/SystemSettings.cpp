#include <charconv>
#include <cmath>

#include "foundation/log/Log.h"
#include "foundation/settings/SettingsStore.h"

namespace ulmo {

namespace {

void AppendQuoted(std::string& out, const std::string& text) {
  out += '"';
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  out += '"';
}

void AppendDouble(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "nan";
    return;
  }
  if (std::isinf(d)) {
    out += d < 0 ? "-inf" : "inf";
    return;
  }
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  std::string text(buf, ec == std::errc() ? end : buf);
  // Real numbers always show a fraction or an exponent ("1.0", not "1").
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  out += text;
}

// The value's text as the write log shows it. Texts appear verbatim at the top level and in double
// quotes inside arrays and dictionaries (and everywhere in the debugging form).
void AppendDescription(std::string& out, const SettingValue& value, bool debug) {
  switch (value.type()) {
    case SettingValue::value_t::string:
      if (debug) {
        AppendQuoted(out, value.get_ref<const std::string&>());
      } else {
        out += value.get_ref<const std::string&>();
      }
      return;
    case SettingValue::value_t::boolean: out += value.get<bool>() ? "true" : "false"; return;
    case SettingValue::value_t::number_integer: out += std::to_string(value.get<std::int64_t>()); return;
    case SettingValue::value_t::number_unsigned: out += std::to_string(value.get<std::uint64_t>()); return;
    case SettingValue::value_t::number_float: AppendDouble(out, value.get<double>()); return;
    case SettingValue::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ", ";
        first = false;
        AppendDescription(out, element, true);
      }
      out += ']';
      return;
    }
    case SettingValue::value_t::object: {
      if (value.empty()) {
        out += "[:]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& [key, element] : value.items()) {
        if (!first) out += ", ";
        first = false;
        AppendQuoted(out, key);
        out += ": ";
        AppendDescription(out, element, true);
      }
      out += ']';
      return;
    }
    default: out += "nil"; return;
  }
}

}  // namespace

std::string DescribeSettingValue(const SettingValue& value, bool debug) {
  std::string out;
  AppendDescription(out, value, debug);
  return out;
}

SystemSettings& SystemSettings::shared() {
  // Never destroyed: observers and writers may run while the process exits.
  static SystemSettings* instance = new SystemSettings(SettingsStore::Open(kAppGroupSuite));
  return *instance;
}

SystemSettings::SystemSettings(std::shared_ptr<SettingsStore> store) : m_userDefault(std::move(store)) {}

namespace {

// The write's log line. A value that did not reach the file holds for this run only, and the line
// does not claim otherwise.
void LogWrite(bool saved, const std::string& key, const std::string& text) {
  if (!saved) {
    WriteUlmoHubLog(LogLevel::error, "Update " + key + " not saved: the value is kept until the next start", "");
    return;
  }
  WriteUlmoHubLog(LogLevel::info, "Update " + key + " to " + text, "");
}

void Store(const std::shared_ptr<SettingsStore>& store, const std::string& key, SettingValue value,
           const std::string& text) {
  if (!store) {
    WriteUlmoHubLog(LogLevel::error, "Unable to write varibale", "");
    return;
  }
  LogWrite(store->Set(key, std::move(value)), key, text);
}

}  // namespace

void SystemSettings::WriteAny(const std::string& key, const std::optional<SettingValue>& value) {
  if (!value) {
    // No value removes the key, as storing nothing does in the settings of other platforms.
    if (!m_userDefault) {
      WriteUlmoHubLog(LogLevel::error, "Unable to write varibale", "");
      return;
    }
    LogWrite(m_userDefault->Remove(key), key, "nil");
    return;
  }
  Store(m_userDefault, key, *value, "Optional(" + DescribeSettingValue(*value, true) + ")");
}

void SystemSettings::WriteInt(const std::string& key, std::int64_t value) {
  Store(m_userDefault, key, value, std::to_string(value));
}

void SystemSettings::WriteString(const std::string& key, const std::string& value) {
  Store(m_userDefault, key, value, value);
}

void SystemSettings::WriteDictionary(const std::string& key, const SettingValue& value) {
  Store(m_userDefault, key, value, DescribeSettingValue(value, false));
}

void SystemSettings::WriteInt64(const std::string& key, std::int64_t value) {
  Store(m_userDefault, key, value, std::to_string(value));
}

void SystemSettings::WriteValue(const std::string& key, const SettingValue& value) {
  Store(m_userDefault, key, value, DescribeSettingValue(value, false));
}

void SystemSettings::WriteBool(const std::string& key, bool value) {
  Store(m_userDefault, key, value, value ? "true" : "false");
}

}  // namespace ulmo
