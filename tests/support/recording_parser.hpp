#pragma once
// A request parser that fills a record (method, target, headers, body) straight from the parser's events: a Beast
// message would move a repeated field next to its first occurrence, losing the wire order.

#include <boost/beast/http/basic_parser.hpp>

#include <cstdint>
#include <string>

namespace tarnoki::testing {

template <class Record>
class RecordingParser : public boost::beast::http::basic_parser<true> {
public:
    Record request;

private:
    using string_view = boost::beast::string_view;
    using error_code = boost::system::error_code;

    void on_request_impl(boost::beast::http::verb, string_view method, string_view target, int, error_code&) override {
        request.method = std::string(method);
        request.target = std::string(target);
    }
    void on_response_impl(int, string_view, int, error_code&) override {}
    void on_field_impl(boost::beast::http::field, string_view name, string_view value, error_code&) override {
        request.headers.emplace_back(name, value);
    }
    void on_header_impl(error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
    std::size_t on_body_impl(string_view body, error_code&) override {
        request.body.append(body.data(), body.size());
        return body.size();
    }
    void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code&) override {
        request.body.append(body.data(), body.size());
        return body.size();
    }
    void on_finish_impl(error_code&) override {}
};

}  // namespace tarnoki::testing
