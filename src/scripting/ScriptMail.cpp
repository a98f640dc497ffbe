/*
 * Sends one e-mail for a script and blocks until the sender returns or throws. mailSend checks the
 * arguments, finds a configured sender, takes one of the wait places shared with HTTP calls, and
 * sends with the interpreter lock released. A failure is kept as plain text until the lock is held
 * again, then audited, logged and raised as a MailError. Calls refused before the send leave no
 * audit entry here.
 */
#include <pybind11/pybind11.h>

#include "scripting/ScriptMail.h"

#include <spdlog/spdlog.h>

#include <vector>

#include "outbound/MailSender.h"
#include "scripting/ArvaneModule.h"
#include "scripting/RunDeadline.h"
#include "scripting/ScriptHttp.h"
#include "scripting/ScriptThreadState.h"
#include "security/AuditLogger.h"

namespace py = pybind11;

namespace arvane::scripting {

namespace {

// The limits are repeated as words in the error messages below, and this one in the help text of
// send as well; change them together.
constexpr std::size_t kMaxRecipients = 50;
// Counted in UTF-8 bytes, not characters: 500 two-byte letters make 1000 bytes and are refused.
constexpr std::size_t kMaxSubjectBytes = 998;
constexpr std::size_t kMaxBodyBytes = 1048576;

py::object& mailErrorClass() {
    static py::object* cls = new py::object();  // lives with the interpreter, never finalised
    return *cls;
}

// Needs the interpreter lock, so it must not be called from the block in mailSend that releases
// it. Before defineMailFunctions has run, RuntimeError takes the place of MailError.
[[noreturn]] void raiseMailError(const std::string& code, const std::string& message) {
    py::object cls = *mailErrorClass() ? mailErrorClass() : py::reinterpret_borrow<py::object>(PyExc_RuntimeError);
    PyErr_SetObject(cls.ptr(), cls(code, message).ptr());
    throw py::error_already_set();
}

std::string trimmed(const std::string& text) {
    constexpr const char* kSpace = " \t\r\n\f\v";
    const auto first = text.find_first_not_of(kSpace);
    if (first == std::string::npos) return {};
    // For "  a b " the first kept index is 2 and the last is 4, so 4 - 2 + 1 = 3 characters
    // remain. Text of nothing but whitespace has already returned empty.
    return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

std::string recipientFrom(const py::handle& item) {
    if (!py::isinstance<py::str>(item)) raiseMailError("INVALID", "to must be an address or a list of addresses");
    std::string address = trimmed(item.cast<std::string>());
    // A returned value is the reason for refusing; no value means the address was accepted.
    if (const auto problem = outbound::MailSender::parseAddressList(address)) {
        raiseMailError("INVALID", "recipient refused: " + *problem);
    }
    return address;
}

// One bad entry refuses the whole message, so nothing goes out to part of a list.
std::vector<std::string> recipientsFrom(const py::object& to) {
    std::vector<std::string> out;
    if (py::isinstance<py::str>(to)) {
        out.push_back(recipientFrom(to));
    } else if (py::isinstance<py::list>(to) || py::isinstance<py::tuple>(to)) {
        for (const auto item : to) out.push_back(recipientFrom(item));
    } else {
        raiseMailError("INVALID", "to must be an address or a list of addresses");
    }
    // Reached with an empty list or tuple; a blank string still counts as one entry and is judged
    // by recipientFrom.
    if (out.empty()) raiseMailError("INVALID", "to names no recipient");
    if (out.size() > kMaxRecipients) raiseMailError("INVALID", "at most 50 recipients per message");
    return out;
}

void mailSend(const py::object& to, const std::string& subject, const std::string& body, bool html) {
    const ScriptRunContext& context = currentRunContext();
    if (!context.inRun) {
        raiseMailError("CONTEXT", "arvane.mail.send was called outside a script run (a strict-sandbox run, or a "
                                  "thread the script started itself), where it cannot wait.");
    }
    const std::vector<std::string> recipients = recipientsFrom(to);
    if (subject.size() > kMaxSubjectBytes) raiseMailError("INVALID", "the subject is longer than 998 bytes");
    // A line break would let the subject add headers of its own.
    if (subject.find_first_of("\r\n") != std::string::npos) {
        raiseMailError("INVALID", "the subject may not contain a line break");
    }
    if (body.size() > kMaxBodyBytes) raiseMailError("INVALID", "the body is larger than 1 MB");

    const ServedCall call(ScriptServices::Slot::Mail);
    outbound::MailSender* sender = call.mailSender();
    if (sender == nullptr) raiseMailError("DISABLED", "e-mail is not available on this gateway");
    if (!sender->isConfigured()) {
        raiseMailError("NOT_CONFIGURED",
                       "the gateway has no mail server set; configure one in Wendloria > Mail Server (SMTP)");
    }
    // Taken after the cheaper checks, so a call that could not send anyway does not use up a
    // place. It is held until the function ends, the audit entry included.
    const ScriptWaitPlace place;
    if (!place.held()) raiseMailError("BUSY", scriptsWaitingText());

    // The mail ends when the script's run does, not when its own limit says.
    std::int64_t limitMs = 0;
    // limitMs stays 0 when no remaining time is reported for the run.
    if (const auto left = timeLeftInRun()) {
        if (left->count() <= 0) raiseMailError("SEND_FAILED", "the script's run has no time left to send mail");
        limitMs = left->count();
    }
    std::string problem;
    bool sent = false;
    {
        // Declared before the release so that it ends after it: the lock is back before the
        // script's time counts again.
        const WatchdogPauseScope paused(context.watchdogPause);
        py::gil_scoped_release release;
        // Exceptions stop here because the outcome must still reach the audit log, and because a
        // Python error cannot be raised without the lock.
        try {
            sender->sendHtml(recipients, subject, body, html, limitMs);
            sent = true;
        } catch (const std::exception& e) {
            problem = e.what();
        } catch (...) {
        }
        // Covers an exception with empty text and one not derived from std::exception, so the
        // script gets a reason in either case.
        if (!sent && problem.empty()) problem = "the mail server refused the message";
    }
    const std::string label = scriptRunLabel(context);
    // Written before the raise below, or failed sends would go unrecorded. The entry holds the
    // script's label and the number of recipients, not their addresses or the subject.
    if (security::AuditLogger* audit = call.auditLogger()) {
        const services::Caller& caller = currentCaller();
        const bool person = !caller.gateway;
        audit->log(person ? caller.identity.username : "script", person ? caller.identity.role : "Gateway", "SCRIPT_MAIL",
                   label + " -> " + std::to_string(recipients.size()) + " recipient(s)", sent ? "success" : "failure",
                   "");
    }
    if (!sent) {
        spdlog::warn("[ScriptMail] {} could not send mail: {}", label, problem);
        raiseMailError("SEND_FAILED", problem);
    }
    spdlog::info("[ScriptMail] {} sent mail to {} recipient(s).", label, recipients.size());
}

}  // namespace

// html must be given by name and be a real bool: html=1 is a TypeError, not a quiet switch to
// HTML.
void defineMailFunctions(py::module_& mail) {
    mailErrorClass() = mail.attr("MailError");
    mail.def("send", &mailSend, py::arg("to"), py::arg("subject"), py::arg("body"), py::kw_only(),
             py::arg("html").noconvert() = false,
             "Send an e-mail through the gateway's mail server. to: an address or a list (at most 50); html=True "
             "sends body as HTML. Raises arvane.mail.MailError with .code NOT_CONFIGURED, INVALID, SEND_FAILED, BUSY "
             "or DISABLED. Works in every kind of script; the wait does not count against the script's time limit.");
}

}  // namespace arvane::scripting
