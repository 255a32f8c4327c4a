#pragma once

#include <string>

#include <QWidget>

namespace ulmo {

// The consent asked for on first use: "Agree" stores "YES" under "UserAgreement" and moves on to
// the permission window; "Decline" stores "NO" and ends the application.
class UserAgreementView : public QWidget {
 public:
  // The two link targets come from the settings (the build's values when absent).
  UserAgreementView(std::string appGroupID, QString eulaAddress, QString privacyAddress, QWidget* parent = nullptr);

  void Decline();
  void Agree();

  // The sentence with its two links, as the label shows it.
  static QString AgreementHtml(const QString& eulaAddress, const QString& privacyAddress);

  std::string appGroupID;
};

}  // namespace ulmo
