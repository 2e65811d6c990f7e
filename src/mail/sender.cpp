#include "mail/sender.h"

#include <openssl/ssl.h>
#include <chrono>
#include <functional>
#include <optional>

#include "base/coroutine_frames.h"
#include "base/template.h"
#include "base/time.h"
#include "base/workers.h"
#include "logging/log.h"
#include "mail/message.h"

namespace mail {
namespace {

// Mail leaves from threads of its own: a frozen mail server holds these and the few requests
// queued for them; further mail fails at once, and every other request is served as usual.
constexpr size_t kMailThreads = 4;
constexpr size_t kMailQueue = 16;

base::Workers& mailer() {
  // OpenSSL is set up before the threads exist, so that its clean-up at exit comes after
  // theirs and each thread's OpenSSL state is released when the thread ends.
  static const bool openssl = OPENSSL_init_ssl(0, nullptr) == 1;
  (void)openssl;
  static base::Workers workers({.name = "mail", .threads = kMailThreads, .maxQueued = kMailQueue});
  return workers;
}

// Written once at start-up, before any request is served; read-only afterwards.
Settings gSettings;
std::string gLoginUrl;

}  // namespace

void Setup(Settings settings, std::string loginUrl) {
  gSettings = std::move(settings);
  gLoginUrl = std::move(loginUrl);
}

namespace {

// The mails' bodies from their templates; nullopt, logged, when a template cannot be read.
std::optional<std::string> verificationCodeBody(const std::string& code) {
  auto body = base::RenderFile(kVerificationCodeTemplate, base::TemplateValue{code});
  if (!body) {
    LOG_ERRORF("读取验证码邮件模板失败: %s\n", body.error());
    return std::nullopt;
  }
  return std::move(*body);
}

std::optional<std::string> invitationBody() {
  auto body = base::RenderFile(kInvitationTemplate, base::TemplateValue{gLoginUrl});
  if (!body) {
    LOG_ERRORF("读取邀请邮件模板失败: %s\n", body.error());
    return std::nullopt;
  }
  return std::move(*body);
}

}  // namespace

bool SendVerificationCode(const std::string& address, const std::string& code) {
  auto body = verificationCodeBody(code);
  return body && SendEmail(address, "验证码", *body);
}

bool SendInvitationEmail(const std::string& address) {
  auto body = invitationBody();
  return body && SendEmail(address, "邀请邮件", *body);
}

bool SendEmail(const std::string& address, const std::string& subject, const std::string& htmlBody) {
  return SendEmailWith(SmtpSettingsFrom(gSettings), gSettings.FromEmail, address, subject, htmlBody);
}

SmtpSettings SmtpSettingsFrom(const Settings& smtp) {
  SmtpSettings settings;
  settings.host = smtp.Host;
  settings.port = smtp.Port;
  settings.userName = smtp.UserName;
  settings.password = smtp.Password;
  settings.implicitTls = smtp.Port == 465;
  return settings;
}

namespace {

// One mail's SMTP dialogue, ready for mail's threads, and how long its caller waits for it.
struct Dialogue {
  std::function<base::Expected<void>()> send;
  std::chrono::milliseconds bound;
};

Dialogue dialogue(const SmtpSettings& settings, const std::string& fromEmail, const std::string& address,
                  const std::string& subject, const std::string& htmlBody) {
  std::string message =
      BuildMessage({.from = fromEmail, .to = address, .subject = subject, .htmlBody = htmlBody, .date = base::Now()});
  // The dialogue's own deadlines bound it; the caller waits that long and a little more.
  auto bound = settings.connectTimeout + settings.sessionTimeout + std::chrono::seconds(5);
  return {[settings, fromEmail, address, message] { return SmtpSend(settings, fromEmail, address, message); },
          std::chrono::duration_cast<std::chrono::milliseconds>(bound)};
}

bool sentOrLogged(base::Expected<base::Expected<void>> sent) {
  if (sent && !*sent) sent = std::unexpected(sent->error());
  if (!sent) {
    LOG_ERRORF("发送邮件失败: %s\n", sent.error());
    return false;
  }
  return true;
}

BASE_COROUTINE_FRAMES_BEGIN
boost::asio::awaitable<bool> sendEmailAsync(std::string address, std::string subject, std::string htmlBody) {
  Dialogue d = dialogue(SmtpSettingsFrom(gSettings), gSettings.FromEmail, address, subject, htmlBody);
  base::Expected<base::Expected<void>> sent = std::unexpected(base::Error{});
  // The job named: GCC 12 destroys a temporary of an await's expression twice.
  std::move_only_function<base::Expected<void>()> job = std::move(d.send);
  try {
    sent = co_await mailer().CallAsync<base::Expected<void>>(std::move(job), d.bound);
  } catch (...) {
    // As the blocking call reports a dialogue that threw.
    sent = base::Fail("mail: the call failed with an exception");
  }
  co_return sentOrLogged(std::move(sent));
}

}  // namespace

boost::asio::awaitable<bool> SendVerificationCodeAsync(std::string address, std::string code) {
  auto body = verificationCodeBody(code);
  if (!body) co_return false;
  co_return co_await sendEmailAsync(std::move(address), "验证码", std::move(*body));
}

boost::asio::awaitable<bool> SendInvitationEmailAsync(std::string address) {
  auto body = invitationBody();
  if (!body) co_return false;
  co_return co_await sendEmailAsync(std::move(address), "邀请邮件", std::move(*body));
}
BASE_COROUTINE_FRAMES_END

bool SendEmailWith(const SmtpSettings& settings, const std::string& fromEmail, const std::string& address,
                   const std::string& subject, const std::string& htmlBody) {
  Dialogue d = dialogue(settings, fromEmail, address, subject, htmlBody);
  return sentOrLogged(mailer().Call<base::Expected<void>>(std::move(d.send), d.bound));
}

}  // namespace mail
