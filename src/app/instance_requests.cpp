/*
 * Carries out what later starts ask of the running app, and on the other side picks what a later
 * start asks for. Requests reach handle on the main loop; reopen, pair and version are answered
 * within the call, while an update lives on in updates_ and is driven by the model's update
 * changes until it reports a status. The reply object is the connection, so whoever holds it
 * decides how long the later start waits.
 */
#include "app/instance_requests.hpp"

#include <unistd.h>

#include <sstream>

#include "platform/app_info.hpp"
#include "texts.hpp"

namespace quen {

InstanceRequests::InstanceRequests(HomeModel& model, std::shared_ptr<MainLoop> loop, UpdateRun::Target updateTarget,
                                   std::ostream& log)
    : model_(model),
      loop_(std::move(loop)),
      updateTarget_(std::move(updateTarget)),
      log_(log),
      observer_(model.onChange([this](HomeModel::Field field) {
        if (field != HomeModel::Field::update) return;
        // A run that ends inside stateChanged removes itself from updates_ through its status
        // callback. The copy keeps this loop's iterators valid and the run alive until its call
        // returns.
        auto runs = updates_;  // a run may end while it is told
        for (auto& run : runs) run->stateChanged(model_.update());
        updates_.remove_if([](const auto& run) { return run->finished(); });
      })) {}

// The observer captures `this`, so it has to go before the members do; the model must outlive this
// object.
InstanceRequests::~InstanceRequests() { model_.removeObserver(observer_); }

void InstanceRequests::say(const std::string& text) {
  log_ << text << '\n';
  log_.flush();
}

void InstanceRequests::handle(InstanceRequest request, std::shared_ptr<InstanceReply> reply) {
  switch (request) {
    case InstanceRequest::reopen:
      if (onRequest) {
        onRequest(request);
      } else {
        say(std::string(texts::runningWithoutWindow));
        reply->line(texts::runningWithoutWindow);
      }
      reply->finish(0);
      break;
    case InstanceRequest::pair: {
      model_.showPairing();
      if (onRequest) onRequest(request);
      if (const auto& code = model_.pairingCode()) {
        reply->line(texts::headlessScanCode);
        // The reply turns a line feed into a space, so the code's text is sent line by line to
        // keep the QR code's rows apart.
        std::istringstream lines(pairingText(*code));
        for (std::string line; std::getline(lines, line);) reply->line(line);
      }
      reply->finish(0);
      break;
    }
    case InstanceRequest::update: {
      // The callbacks hold the reply, which keeps the connection open after handle returns.
      auto run = std::make_shared<UpdateRun>(
          model_.updater(), loop_, updateTarget_,
          [reply](std::string line) { reply->line(line); },
          [reply, this](int status) {
            reply->finish(status);
            updates_.remove_if([](const auto& r) { return r->finished(); });
          });
      // The swap tells this request how the new version came up.
      run->reportTo = [reply] { return reply->handOff(); };
      // Listed before it starts, so that a run ending within start() is found and removed by its
      // status callback.
      updates_.push_back(run);
      run->start();
      break;
    }
    case InstanceRequest::version:
      reply->line(platform::version());
      reply->finish(0);
      break;
  }
}

std::shared_ptr<InstanceRequests> serveLaterStarts(SingleInstance& instance, HomeModel& model,
                                                   std::shared_ptr<MainLoop> loop, std::ostream& log) {
  auto install = update::runningInstall();
  auto requests = std::make_shared<InstanceRequests>(
      model, loop, UpdateRun::Target{install.folder, ::getpid(), true, install.bundle}, log);
  // The handler holds only a weak pointer, so it does not keep the object alive. Once that is
  // gone, a request's reply is dropped unanswered and its destructor sends status 1.
  instance.serve(loop, [weak = std::weak_ptr<InstanceRequests>(requests)](InstanceRequest request,
                                                                         std::shared_ptr<InstanceReply> reply) {
    if (auto self = weak.lock()) self->handle(request, std::move(reply));
  });
  return requests;
}

int startLater(const SingleInstance::Running& running, const AppOptions& options, bool display, std::ostream& out,
               std::ostream& err) {
  std::optional<InstanceRequest> request;
  // The first match wins: a start with both --update and --pair asks for the update alone.
  if (options.update) request = InstanceRequest::update;
  else if (options.pair) request = InstanceRequest::pair;
  else if (display && !options.headless) request = InstanceRequest::reopen;
  if (request) {
    if (auto status = handOver(running, *request, out)) return *status;
  }
  err << texts::alreadyRunning << (running.pid > 0 ? std::to_string(running.pid) : std::string("?")) << ").\n";
  err.flush();
  return 1;
}

}  // namespace quen
