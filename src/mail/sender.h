#pragma once
// The sign-in code mail and the invitation mail: HTML rendered from a template file read at
// every mail (so an edited template counts at once), sent over a fresh SMTP connection to the
// configured server. Callers learn only whether the server accepted the mail; every failure
// is logged here, without the password, the AUTH exchange or the mail's content.
#include <string>

#include <boost/asio/awaitable.hpp>

#include "mail/settings.h"
#include "mail/smtp.h"

namespace mail {

inline constexpr const char* kVerificationCodeTemplate = "./view/html/verification_code.html";
inline constexpr const char* kInvitationTemplate = "./view/html/invitation.html";

// Start-up: the server and sender of every mail, and the console sign-in address that
// invitations carry.
void Setup(Settings settings, std::string loginUrl);

// Renders the code into the code mail and sends it with the subject "验证码".
bool SendVerificationCode(const std::string& address, const std::string& code);

// Renders the console sign-in address (given to Setup) into the invitation and
// sends it with the subject "邀请邮件".
bool SendInvitationEmail(const std::string& address);

// The two mails for a coroutine on an event loop: the same mail and log lines, the SMTP
// dialogue on mail's own threads while the coroutine waits on its loop (base::Workers::CallAsync).
boost::asio::awaitable<bool> SendVerificationCodeAsync(std::string address, std::string code);
boost::asio::awaitable<bool> SendInvitationEmailAsync(std::string address);

// One HTML mail through the configured SMTP server.
bool SendEmail(const std::string& address, const std::string& subject, const std::string& htmlBody);

// The transport for a configuration: implicit TLS exactly when the port is 465, the
// system's trusted certificates.
SmtpSettings SmtpSettingsFrom(const Settings& smtp);

// SendEmail with the transport and the sender given (tests, tools).
bool SendEmailWith(const SmtpSettings& settings, const std::string& fromEmail, const std::string& address,
                   const std::string& subject, const std::string& htmlBody);

}  // namespace mail
