#pragma once
// For a fixture of tests against the real Docker Engine of tests/env/with-docker-env.sh: the engine behind the
// recording proxy, names of the test's own for its containers, and those containers removed when it ends. Mixed into
// the fixture beside its own base.

#include "support/docker_api_proxy.hpp"
#include "support/docker_calls.hpp"
#include "support/docker_env.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnoki::testing {

class DockerEngineFixture {
protected:
    // `name_prefix` begins every name() of the fixture, e.g. "vk-manager-test".
    explicit DockerEngineFixture(std::string name_prefix) : name_prefix_(std::move(name_prefix)) {}

    // Starts the proxy at `proxy_socket`; outside tests/env/with-docker-env.sh the test fails here. For SetUp():
    // ASSERT_NO_FATAL_FAILURE(start_engine(dir / "proxy.sock")).
    void start_engine(const std::filesystem::path& proxy_socket);
    // Removes (forced, with its volumes) every container name() gave out or make_container() made, straight at the
    // engine; each must be removed or never have been made.
    void remove_containers();

    // "<prefix>-<pid>-<n>" and "-<role>" when given: the engine is shared with other test processes. The
    // container of that name is removed by remove_containers().
    std::string name(std::string_view role = {});

    // `call(client)` on a client of the proxy, run to its end.
    template <class Call>
    auto docker(Call call) {
        return docker_call(proxy->socket_path(), call);
    }
    // A container of the test image named `container_name`, running `command`; started when asked. It is removed
    // by remove_containers() too.
    void make_container(const std::string& container_name, const std::vector<std::string>& command, bool start);
    // The same from `config`, the engine's create body as JSON text, for what a command alone cannot say (a
    // terminal...).
    void make_container_from(const std::string& container_name, const std::string& config, bool start);
    // The container's status ("running", "exited"...), "" when the engine has none of that name.
    std::string state_of(const std::string& container_name);
    void wait_for_state(const std::string& container_name, const std::string& state);
    // The requests so far whose target begins with `prefix` ("/v1.43/images/create").
    std::vector<RecordedDockerRequest> requests_to(std::string_view prefix) const;

    DockerTestEnv env;
    std::optional<DockerApiProxy> proxy;

private:
    std::string name_prefix_;
    std::vector<std::string> names_;
};

}  // namespace tarnoki::testing
