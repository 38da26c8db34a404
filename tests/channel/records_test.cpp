/*
 * Checks the server, client and request event records as values (equality, hash and printed form),
 * then the exception and enum texts that appear in their printed forms. The helpers return a new
 * object from each call, so a case can keep contents equal while the pointer differs. That
 * separates the two rules of equality: texts and URIs count by content, while sockets, headers,
 * exceptions, byte arrays and query collections count by identity. Most tests build a base record,
 * vary it in a table of cases and compare in a loop.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <typeindex>
#include <vector>

#include "channel/BackMessageType.h"
#include "channel/ExceptionText.h"
#include "channel/TarvoClientEventArgs.h"
#include "channel/TarvoMessages.h"
#include "channel/TarvoRequestEventArgs.h"
#include "channel/TarvoServerEventArgs.h"
#include "channel/ZelkTarvoException.h"
#include "channel/detail/RecordHash.h"
#include "channel/detail/TarvoClientEventArgsImpl.h"
#include "channel/detail/TarvoRequestEventArgsImpl.h"
#include "channel/detail/TarvoServerEventArgsImpl.h"
#include "platform/HeaderCollection.h"
#include "platform/HttpListener.h"
#include "platform/Uri.h"
#include "platform/WebSocket.h"

namespace ft {
namespace {

using ServerRecord = std::shared_ptr<const TarvoServerEventArgs>;
using ClientRecord = std::shared_ptr<const TarvoClientEventArgs>;
using RequestRecord = std::shared_ptr<const TarvoRequestEventArgs>;

// The result is a fresh object even for the same text, which the cases with an equal URL in
// another object depend on.
std::shared_ptr<const Uri> MakeUri(const char* text) {
  return std::make_shared<const Uri>(Uri::Parse(text));
}

// Two calls give equal headers in two collections, which records must treat as different.
std::shared_ptr<const HeaderCollection> MakeHeaders() {
  auto headers = std::make_shared<HeaderCollection>();
  headers->Add("Host", "127.0.0.1:26183");
  headers->Add("Upgrade", "websocket");
  return headers;
}

// Wraps the bytes in a shared immutable array. Records compare the pointer, so a test that wants
// equal records has to reuse one result.
ByteArray MakeBytes(std::vector<std::uint8_t> bytes) {
  return std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
}

// Makes an exception with a cause, typed as the std::exception pointer that the records hold. The
// cause's message appears in the printed form after the outer one.
std::shared_ptr<const std::exception> MakeFailure(std::string_view message,
                                                  const char* causeMessage) {
  return std::make_shared<const ZelkTarvoException>(
      std::string(message), std::make_exception_ptr(std::runtime_error(causeMessage)));
}

// The objects of one server connection, shared by all of its records.
struct Connection {
  std::shared_ptr<const Uri> url = MakeUri("ws://127.0.0.1:26183/");
  // Never connected: the tests need its address for identity and its printed text, not a working
  // connection.
  std::shared_ptr<WebSocket> socket = std::make_shared<ClientWebSocket>();
  std::shared_ptr<const HeaderCollection> headers = MakeHeaders();
  std::string ip = "127.0.0.1";

  // As the connect and close records are made: kind Text, the empty text, end flag set.
  ServerRecord ConnectOrClose() const {
    // A new record on each call, but over the same shared pointers, so two results are equal
    // without being one object.
    return std::make_shared<TarvoServerEventArgsImpl>(url, BackMessageType::Text, socket, headers,
                                                      nullptr, ip, "", nullptr, true);
  }
};

TEST(ServerRecord, EqualityComparesTextsAndUrisByContentAndEverythingElseByIdentity) {
  const Connection c;
  const auto bytes = MakeBytes({1, 2, 3});
  const auto failure = MakeFailure(TarvoMessages::ServerCommunicationFailed, "broken");
  // Passes all nine members through in constructor order. Despite its name it takes the kind as a
  // parameter, because one case needs Text.
  auto binary = [&](std::shared_ptr<const Uri> url, BackMessageType kind,
                    std::shared_ptr<WebSocket> socket,
                    std::shared_ptr<const HeaderCollection> headers,
                    std::shared_ptr<const std::exception> exception, std::optional<std::string> ip,
                    std::optional<std::string> text, ByteArray data, bool end) -> ServerRecord {
    return std::make_shared<TarvoServerEventArgsImpl>(url, kind, socket, headers, exception, ip,
                                                      text, data, end);
  };
  // Every member has a value here, even a text beside the bytes, so that making one absent is a
  // real change in the cases below.
  const ServerRecord base =
      binary(c.url, BackMessageType::Binary, c.socket, c.headers, failure, c.ip, "t", bytes, false);

  struct Case {
    const char* name;
    ServerRecord other;
    bool equal;
  };
  const Case cases[] = {
      {"every member the same",
       binary(c.url, BackMessageType::Binary, c.socket, c.headers, failure, c.ip, "t", bytes,
              false),
       true},
      {"URL another object, equal as a URI",
       binary(MakeUri("WS://127.0.0.1:26183"), BackMessageType::Binary, c.socket, c.headers,
              failure, c.ip, "t", bytes, false),
       true},
      {"URL differs",
       binary(MakeUri("ws://127.0.0.1:26184/"), BackMessageType::Binary, c.socket, c.headers,
              failure, c.ip, "t", bytes, false),
       false},
      {"URL absent",
       binary(nullptr, BackMessageType::Binary, c.socket, c.headers, failure, c.ip, "t", bytes,
              false),
       false},
      {"kind differs",
       binary(c.url, BackMessageType::Text, c.socket, c.headers, failure, c.ip, "t", bytes, false),
       false},
      {"another socket",
       binary(c.url, BackMessageType::Binary, std::make_shared<ClientWebSocket>(), c.headers,
              failure, c.ip, "t", bytes, false),
       false},
      {"socket absent",
       binary(c.url, BackMessageType::Binary, nullptr, c.headers, failure, c.ip, "t", bytes, false),
       false},
      {"header collection with the same contents",
       binary(c.url, BackMessageType::Binary, c.socket, MakeHeaders(), failure, c.ip, "t", bytes,
              false),
       false},
      {"exception with the same message",
       binary(c.url, BackMessageType::Binary, c.socket, c.headers,
              MakeFailure(TarvoMessages::ServerCommunicationFailed, "broken"), c.ip, "t", bytes,
              false),
       false},
      {"IP address differs",
       binary(c.url, BackMessageType::Binary, c.socket, c.headers, failure, "127.0.0.2", "t", bytes,
              false),
       false},
      {"IP address absent",
       binary(c.url, BackMessageType::Binary, c.socket, c.headers, failure, std::nullopt, "t",
              bytes, false),
       false},
      {"text in another case",
       binary(c.url, BackMessageType::Binary, c.socket, c.headers, failure, c.ip, "T", bytes,
              false),
       false},
      {"array with the same bytes",
       binary(c.url, BackMessageType::Binary, c.socket, c.headers, failure, c.ip, "t",
              MakeBytes({1, 2, 3}), false),
       false},
      {"end flag differs",
       binary(c.url, BackMessageType::Binary, c.socket, c.headers, failure, c.ip, "t", bytes, true),
       false},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    EXPECT_EQ(base->Equals(test.other.get()), test.equal);
    // Asked from the other side as well, because equality must be symmetric; an absent member then
    // sits on the left.
    EXPECT_EQ(test.other->Equals(base.get()), test.equal);
    EXPECT_EQ(*base == *test.other, test.equal);
    EXPECT_EQ(RecordEquals(base, test.other), test.equal);
    // Hashes are compared for equal records only. Unequal ones may share a hash, so a check for
    // different hashes would not be a valid rule.
    if (test.equal) {
      EXPECT_EQ(base->GetHashCode(), test.other->GetHashCode());
      // The std::hash specialization has to agree with equality too, or unordered containers would
      // miss equal records.
      EXPECT_EQ(std::hash<TarvoServerEventArgs>{}(*base),
                std::hash<TarvoServerEventArgs>{}(*test.other));
    }
  }
}

TEST(ServerRecord, IsEqualOnlyToRecordsOfItsOwnConcreteClass) {
  const Connection c;
  const ServerRecord record = c.ConnectOrClose();
  // Has the same kind, empty text and end flag as the server record, but belongs to another class.
  const ClientRecord client = std::make_shared<TarvoClientEventArgsImpl>(
      BackMessageType::Text, nullptr, "", nullptr, nullptr, true);
  const EventArgs plain;

  EXPECT_TRUE(record->Equals(record.get()));
  // The casts here and below choose the overload that takes the common base, which must give the
  // same answer as the one for the record type.
  EXPECT_TRUE(record->Equals(static_cast<const EventArgs*>(record.get())));
  EXPECT_FALSE(record->Equals(nullptr));
  // A typed null selects one overload exactly, so both ways of passing null are covered.
  EXPECT_FALSE(record->Equals(static_cast<const TarvoServerEventArgs*>(nullptr)));
  EXPECT_FALSE(record->Equals(static_cast<const EventArgs*>(nullptr)));
  EXPECT_FALSE(record->Equals(client.get()));
  EXPECT_FALSE(client->Equals(record.get()));
  // A bare EventArgs is the base part of a record without its members, and that is not enough to
  // be equal.
  EXPECT_FALSE(record->Equals(&plain));
  // The free function accepts null on either side: one null is unequal to a record, and two nulls
  // are equal to each other.
  EXPECT_FALSE(RecordEquals(record, nullptr));
  EXPECT_FALSE(RecordEquals(nullptr, record));
  EXPECT_TRUE(RecordEquals(ServerRecord(), nullptr));
  // The contract is the concrete class, not the TarvoServerEventArgs type through which the record
  // is held.
  EXPECT_EQ(record->EqualityContract(), std::type_index(typeid(TarvoServerEventArgsImpl)));
}

TEST(ServerRecord, ConnectAndCloseRecordsOfOneConnectionAreEqualAndTheErrorRecordIsNot) {
  const Connection c;
  const ServerRecord connect = c.ConnectOrClose();
  const ServerRecord close = c.ConnectOrClose();
  const auto failure = MakeFailure(TarvoMessages::ServerCommunicationFailed, "broken");
  // This constructor receives no kind, text, bytes or end flag; the checks below fix what it fills
  // in for them.
  const ServerRecord error =
      std::make_shared<TarvoServerEventArgsImpl>(c.url, c.socket, failure, c.ip, c.headers);

  // Rules out that the equality below holds merely because both names refer to one object.
  EXPECT_NE(connect.get(), close.get());
  EXPECT_TRUE(RecordEquals(connect, close));
  EXPECT_EQ(connect->GetHashCode(), close->GetHashCode());
  EXPECT_EQ(connect->ToString(), close->ToString());
  // The two differ in kind (Error against Text), in the exception, and in the text, which is
  // absent here and empty there.
  EXPECT_FALSE(RecordEquals(error, connect));
  EXPECT_FALSE(RecordEquals(close, error));

  // The Error constructor takes its arguments out of member order.
  EXPECT_EQ(error->RequestURL(), c.url);
  EXPECT_EQ(error->MessageType(), BackMessageType::Error);
  EXPECT_EQ(error->CurrentWebSocket(), c.socket);
  EXPECT_EQ(error->WSHeader(), c.headers);
  EXPECT_EQ(error->Exception(), failure);
  EXPECT_EQ(error->IpAddress(), c.ip);
  // Absent, not empty, unlike the text of a connect or close record.
  EXPECT_EQ(error->TextMessage(), std::nullopt);
  EXPECT_EQ(error->BinaryMessage(), nullptr);
  // Set although the caller passes no flag.
  EXPECT_TRUE(error->EndOfMessage());
}

TEST(ServerRecord, AbsentAndEmptyTextPrintAlikeButDiffer) {
  const Connection c;
  const ServerRecord empty = std::make_shared<TarvoServerEventArgsImpl>(
      c.url, BackMessageType::Text, c.socket, c.headers, nullptr, c.ip, "", nullptr, true);
  const ServerRecord absent =
      std::make_shared<TarvoServerEventArgsImpl>(c.url, BackMessageType::Text, c.socket, c.headers,
                                                 nullptr, c.ip, std::nullopt, nullptr, true);

  EXPECT_EQ(empty->ToString(), absent->ToString());
  // Nothing stands between "= " and the comma, neither quotes nor a word for null.
  EXPECT_NE(empty->ToString().find(", TextMessage = , BinaryMessage = "), std::string::npos);
  EXPECT_FALSE(RecordEquals(empty, absent));
}

TEST(ServerRecord, BinaryRecordsAreEqualOnlyWhenTheyShareOneArray) {
  const Connection c;
  const auto shared = MakeBytes({'A', 'B'});
  // Everything but the array is the same in each record made here, so the array alone decides the
  // results.
  auto record = [&](ByteArray bytes) -> ServerRecord {
    return std::make_shared<TarvoServerEventArgsImpl>(c.url, BackMessageType::Binary, c.socket,
                                                      c.headers, nullptr, c.ip, std::nullopt, bytes,
                                                      true);
  };
  // Two separate records, yet equal, because both point at the one shared array.
  EXPECT_TRUE(RecordEquals(record(shared), record(shared)));
  EXPECT_EQ(record(shared)->GetHashCode(), record(shared)->GetHashCode());
  EXPECT_FALSE(RecordEquals(record(shared), record(MakeBytes({'A', 'B'}))));
  EXPECT_FALSE(RecordEquals(record(shared), record(nullptr)));
  // An array of length zero is still an object, so it differs from no array at all.
  EXPECT_FALSE(RecordEquals(record(MakeBytes({})), record(nullptr)));
}

TEST(ServerRecord, PrintsEveryMemberUnderItsLabelAndNeverTheBytes) {
  const Connection c;
  const ServerRecord record = std::make_shared<TarvoServerEventArgsImpl>(
      c.url, BackMessageType::Binary, c.socket, c.headers, nullptr, c.ip, std::nullopt,
      MakeBytes({'S', 'E', 'C', 'R', 'E', 'T'}), false);
  // The socket and header parts are taken from those objects' own ToString, so this test fixes the
  // labels, their order and the separators but not how those two types print. Booleans print with
  // a capital letter, and a present array prints as "Byte[]" whatever it holds.
  const std::string expected = "TarvoServerEventArgsImpl { RequestURL = ws://127.0.0.1:26183/" +
                               std::string(", MessageType = Binary") +
                               ", CurrentWebSocket = " + c.socket->ToString() +
                               ", WSHeader = " + c.headers->ToString() +
                               ", Exception = , IpAddress = 127.0.0.1, TextMessage = " +
                               ", BinaryMessage = Byte[], EndOfMessage = False }";
  // Compares the whole text, so any trace of the six payload bytes would make it fail.
  EXPECT_EQ(record->ToString(), expected);
  std::ostringstream out;
  // The stream operator has to find the concrete class's text through a reference to the abstract
  // type.
  out << *record;
  EXPECT_EQ(out.str(), expected);
}

TEST(ServerRecord, ARecordWithNoMembersStillHasTheBlankBeforeTheBrace) {
  const ServerRecord record = std::make_shared<TarvoServerEventArgsImpl>(
      nullptr, BackMessageType::Text, nullptr, nullptr, nullptr, std::nullopt, std::nullopt,
      nullptr, true);
  // An absent member keeps its label and prints nothing after "= ", so two separators meet. The
  // kind and the end flag can't be absent and still show a value.
  EXPECT_EQ(record->ToString(),
            "TarvoServerEventArgsImpl { RequestURL = , MessageType = Text, CurrentWebSocket = , "
            "WSHeader = , Exception = , IpAddress = , TextMessage = , BinaryMessage = , "
            "EndOfMessage = True }");
  // Starts non-empty to show that PrintMembers appends to the caller's string instead of replacing
  // it.
  std::string builder = "x";
  EXPECT_TRUE(record->PrintMembers(builder));
  // Searching backwards from position 0 can match only at position 0, so this tests the beginning
  // of the string.
  EXPECT_EQ(builder.rfind("xRequestURL = ", 0), 0u);
}

TEST(ClientRecord, ErrorRecordPrintsItsKindExceptionAndEndFlag) {
  const auto failure = MakeFailure(TarvoMessages::ClientConnectFailed, "connection refused");
  struct Case {
    const char* name;
    std::shared_ptr<ClientWebSocket> socket;
  };
  // A client record can report a failure without having a socket, so the printed form is checked
  // both ways.
  const Case cases[] = {{"no socket", nullptr}, {"a socket", std::make_shared<ClientWebSocket>()}};
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    const ClientRecord record = std::make_shared<TarvoClientEventArgsImpl>(test.socket, failure);
    const std::string socketText = test.socket ? test.socket->ToString() : "";
    // The members print in the order that the hash test below combines them. The exception prints
    // as type and message, and after "--->" comes its cause in the same form.
    EXPECT_EQ(record->ToString(),
              "TarvoClientEventArgsImpl { MessageType = Error, CurrentWebSocket = " + socketText +
                  ", TextMessage = , Exception = ft::ZelkTarvoException: 连接服务器时发生异常 "
                  "---> std::runtime_error: connection refused, BinaryMessage = , "
                  "EndOfMessage = True }");
    EXPECT_EQ(record->MessageType(), BackMessageType::Error);
    EXPECT_EQ(record->CurrentWebSocket(), test.socket);
    EXPECT_EQ(record->TextMessage(), std::nullopt);
    EXPECT_EQ(record->Exception(), failure);
    EXPECT_EQ(record->BinaryMessage(), nullptr);
    EXPECT_TRUE(record->EndOfMessage());
  }
}

TEST(ClientRecord, HashCombinesTheClassAndTheMembersInOrder) {
  // ((((((c*m + k)*m + s)*m + t)*m + x)*m + b)*m + e), wrapping in 32 bits.
  const std::int32_t c = detail::HashOf(std::type_index(typeid(TarvoClientEventArgsImpl)));
  // Recomputes the hash independently of the record. The expected values can't be literals,
  // because identity hashes depend on objects created in this run.
  auto closedForm = [c](std::int32_t k, std::int32_t s, std::int32_t t, std::int32_t x,
                        std::int32_t b, std::int32_t e) {
    // The arithmetic is done unsigned because signed overflow is undefined in C++, while unsigned
    // values wrap modulo 2^32. As unsigned, -1521134295 becomes 2773833001.
    const std::uint32_t m = static_cast<std::uint32_t>(std::int32_t{-1521134295});
    std::uint32_t h = static_cast<std::uint32_t>(c);
    // One multiply and add per member, so order matters: swapping two members with different
    // hashes generally changes the result.
    for (std::int32_t member : {k, s, t, x, b, e}) h = h * m + static_cast<std::uint32_t>(member);
    return static_cast<std::int32_t>(h);
  };
  const auto socket = std::make_shared<ClientWebSocket>();
  const auto failure = MakeFailure(TarvoMessages::ClientCommunicationFailed, "reset");
  const auto bytes = MakeBytes({9});
  const std::optional<std::string> text = "你好";

  struct Case {
    const char* name;
    ClientRecord record;
    std::int32_t expected;
  };
  // The kind enters as its number (Text 0, Binary 1, Error 2) and the end flag as 0 or 1. The
  // error record without a socket therefore gives 2, 0, 0, the exception's identity hash, 0 and 1;
  // the final 1 is the flag that its constructor sets.
  const Case cases[] = {
      {"error record, absent members add 0",
       std::make_shared<TarvoClientEventArgsImpl>(nullptr, failure),
       closedForm(2, 0, 0, detail::IdentityHashOf(failure), 0, 1)},
      {"text record",
       std::make_shared<TarvoClientEventArgsImpl>(BackMessageType::Text, socket, text, nullptr,
                                                  nullptr, false),
       closedForm(0, detail::IdentityHashOf(socket), detail::HashOf(text), 0, 0, 0)},
      {"every member present",
       std::make_shared<TarvoClientEventArgsImpl>(BackMessageType::Binary, socket, text, failure,
                                                  bytes, true),
       closedForm(1, detail::IdentityHashOf(socket), detail::HashOf(text),
                  detail::IdentityHashOf(failure), detail::IdentityHashOf(bytes), 1)},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    EXPECT_EQ(test.record->GetHashCode(), test.expected);
  }
}

TEST(ClientRecord, EqualityComparesTextsExactlyAndObjectsByIdentity) {
  const auto socket = std::make_shared<ClientWebSocket>();
  const auto bytes = MakeBytes({1});
  // Leaves the exception absent in every record, so it plays no part in these comparisons.
  auto record = [](BackMessageType kind, std::shared_ptr<ClientWebSocket> s,
                   std::optional<std::string> text, ByteArray data, bool end) -> ClientRecord {
    return std::make_shared<TarvoClientEventArgsImpl>(kind, s, text, nullptr, data, end);
  };
  // The mixed-case text lets a case differ from it in letter case alone.
  const ClientRecord base = record(BackMessageType::Text, socket, "Name", nullptr, true);
  struct Case {
    const char* name;
    ClientRecord other;
    bool equal;
  };
  const Case cases[] = {
      {"same members", record(BackMessageType::Text, socket, "Name", nullptr, true), true},
      {"text in another case", record(BackMessageType::Text, socket, "name", nullptr, true), false},
      {"text absent", record(BackMessageType::Text, socket, std::nullopt, nullptr, true), false},
      {"another socket",
       record(BackMessageType::Text, std::make_shared<ClientWebSocket>(), "Name", nullptr, true),
       false},
      {"bytes present", record(BackMessageType::Text, socket, "Name", bytes, true), false},
      {"kind differs", record(BackMessageType::Binary, socket, "Name", nullptr, true), false},
      {"end flag differs", record(BackMessageType::Text, socket, "Name", nullptr, false), false},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    EXPECT_EQ(RecordEquals(base, test.other), test.equal);
    // Repeated with the sides swapped, so an absent text or array is met on the left as well as on
    // the right.
    EXPECT_EQ(RecordEquals(test.other, base), test.equal);
    if (test.equal) {
      EXPECT_EQ(base->GetHashCode(), test.other->GetHashCode());
    }
  }
}

TEST(RequestRecord, EqualityAndPrintedForm) {
  const auto url = MakeUri("http://127.0.0.1:26183/upload?x=1");
  const auto headers = MakeHeaders();
  // Held as non-const here so that it can be filled; the record receives it as a pointer to const.
  auto query = std::make_shared<NameValueCollection>();
  query->Add("x", "1");
  // The headers come from outside the lambda and are the same object in all records, and the
  // request and response stay null. Only the four parameters can make two records differ.
  auto record = [&](std::shared_ptr<const Uri> u, std::optional<std::string> method,
                    std::optional<std::string> body,
                    std::shared_ptr<const NameValueCollection> q) -> RequestRecord {
    return std::make_shared<TarvoRequestEventArgsImpl>(u, method, body, headers, q, nullptr,
                                                       nullptr, "10.0.0.5");
  };
  // The body is present but empty, which one case sets against a body that is absent.
  const RequestRecord base = record(url, "POST", "", query);

  struct Case {
    const char* name;
    RequestRecord other;
    bool equal;
  };
  // Same name and value as `query` in a second object: the records must differ although both would
  // print "x=1".
  auto sameQuery = std::make_shared<NameValueCollection>();
  sameQuery->Add("x", "1");
  // The URL's scheme may change case and stay equal, but the method is compared as plain text, so
  // "post" is not "POST".
  const Case cases[] = {
      {"same members", record(url, "POST", "", query), true},
      {"URL equal as a URI",
       record(MakeUri("HTTP://127.0.0.1:26183/upload?x=1"), "POST", "", query), true},
      {"method in another case", record(url, "post", "", query), false},
      {"body absent instead of empty", record(url, "POST", std::nullopt, query), false},
      {"query with the same contents", record(url, "POST", "", sameQuery), false},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    EXPECT_EQ(RecordEquals(base, test.other), test.equal);
    if (test.equal) {
      EXPECT_EQ(base->GetHashCode(), test.other->GetHashCode());
    }
  }

  // Request and Response are null and print as nothing, while the query prints its pairs as
  // name=value. The URL and header texts come from the objects themselves.
  EXPECT_EQ(base->ToString(),
            "TarvoRequestEventArgsImpl { RequestURL = " + url->ToString() +
                ", RequestMethod = POST, RequestBody = , RequestHeaders = " + headers->ToString() +
                ", QueryString = x=1, Request = " + ", Response = , ClientIP = 10.0.0.5 }");
  EXPECT_EQ(base->EqualityContract(), std::type_index(typeid(TarvoRequestEventArgsImpl)));
  const ServerRecord server = std::make_shared<TarvoServerEventArgsImpl>(
      nullptr, BackMessageType::Text, nullptr, nullptr, nullptr, std::nullopt, std::nullopt,
      nullptr, true);
  // A record of another class with its members absent is simply unequal; the comparison must not
  // fail on the foreign type.
  EXPECT_FALSE(base->Equals(server.get()));
}

TEST(ZelkTarvoException, CarriesItsFixedMessageAndTheCauseApart) {
  const auto cause = std::make_exception_ptr(std::runtime_error("port in use"));
  const ZelkTarvoException error(std::string(TarvoMessages::ServerStartFailed), cause);

  // The message stays the fixed one, with nothing of the cause mixed in; whoever needs the cause
  // asks for it separately.
  EXPECT_STREQ(error.what(), "启动服务器时发生异常");
  // Two exception_ptr values are equal when they refer to the same exception object, so this shows
  // the cause is kept and not rebuilt.
  EXPECT_EQ(error.InnerException(), cause);
  EXPECT_EQ(ExceptionMessage(error.InnerException()), "port in use");
  // Code that catches the base type must still read the full message.
  const ZelkwareException& base = error;
  EXPECT_STREQ(base.what(), "启动服务器时发生异常");
}

// Not derived from std::exception, so it has no what() to read and can be caught only by its own
// type or by catch (...).
struct Opaque {};

TEST(ExceptionText, NamesTheTypeAndMessageOfTheExceptionAndEachCause) {
  const auto refused = std::make_exception_ptr(std::runtime_error("refused"));
  // Carries `refused` as its cause, so an exception built around this one has a chain of two
  // causes.
  const auto wrapped =
      std::make_exception_ptr(ZelkTarvoException(std::string(TarvoMessages::ReplyFailed), refused));
  struct Case {
    const char* name;
    // A function and not a finished string, so the exception is built and turned into text when
    // the loop reaches the case.
    std::function<std::string()> text;
    std::string expected;
  };
  const Case cases[] = {
      {"plain", [] { return ExceptionText(std::logic_error("bad")); }, "std::logic_error: bad"},
      {"no cause", [] { return ExceptionText(ZelkTarvoException("消息", nullptr)); },
       "ft::ZelkTarvoException: 消息"},
      {"two causes",
       [&] {
         // The text walks outwards to inwards: the send failure, then the reply failure, then
         // "refused", joined by "--->".
         return ExceptionText(
             ZelkTarvoException(std::string(TarvoMessages::ClientSendFailed), wrapped));
       },
       "ft::ZelkTarvoException: 客户端发送文本到服务器时出现异常 ---> ft::ZelkTarvoException: "
       "收到客户端数据后服务器端回复文本时出现异常 ---> std::runtime_error: refused"},
      {"a cause that is no std::exception",
       [] { return ExceptionText(ZelkTarvoException("m", std::make_exception_ptr(Opaque{}))); },
       "ft::ZelkTarvoException: m ---> An exception of an unknown type was thrown."},
  };
  for (const auto& test : cases) EXPECT_EQ(test.text(), test.expected) << test.name;
}

TEST(ExceptionText, FollowsNestedExceptions) {
  // Both checks sit in the catch block; without this flag the test would pass if nothing were
  // thrown.
  bool caught = false;
  try {
    try {
      throw std::out_of_range("inner");
    } catch (...) {
      // Throws an object of an unspecified type derived from both runtime_error and
      // nested_exception, with the out_of_range kept inside it as the cause.
      std::throw_with_nested(std::runtime_error("outer"));
    }
  } catch (const std::exception& e) {
    const std::string text = ExceptionText(e);
    // The outer type's name depends on the standard library, so just the end of the text is
    // compared exactly. The next line looks for the base's name anywhere in the text.
    EXPECT_TRUE(text.ends_with(": outer ---> std::out_of_range: inner")) << text;
    EXPECT_NE(text.find("std::runtime_error"), std::string::npos) << text;
    caught = true;
  }
  EXPECT_TRUE(caught);
}

TEST(ExceptionText, MessageOfAnyException) {
  EXPECT_EQ(ExceptionMessage(std::make_exception_ptr(std::runtime_error("x"))), "x");
  // C++ can throw an int, which has no message, so a fixed sentence takes its place.
  EXPECT_EQ(ExceptionMessage(std::make_exception_ptr(42)),
            "An exception of an unknown type was thrown.");
  // Null has to be handled before any rethrow, because std::rethrow_exception requires a non-null
  // pointer.
  EXPECT_EQ(ExceptionMessage(nullptr), "");
}

TEST(BackMessageType, TextFormIsTheNameOrTheNumber) {
  struct Case {
    BackMessageType type;
    const char* text;
  };
  // The values 3 and -1 lie just outside the named ones on both sides and print as plain decimal
  // numbers.
  const Case cases[] = {{BackMessageType::Text, "Text"},
                        {BackMessageType::Binary, "Binary"},
                        {BackMessageType::Error, "Error"},
                        {static_cast<BackMessageType>(3), "3"},
                        {static_cast<BackMessageType>(-1), "-1"}};
  for (const auto& test : cases) {
    EXPECT_EQ(ToString(test.type), test.text);
    std::ostringstream out;
    // Streaming must give the same text as ToString, also for values without a name.
    out << test.type;
    EXPECT_EQ(out.str(), test.text);
  }
  // The numeric value matters beyond the name, since the record hash above takes the kind in as
  // this number.
  EXPECT_EQ(static_cast<std::int32_t>(BackMessageType::Error), 2);
  // The text of a number outlives the call that made it.
  std::string_view first = ToString(static_cast<BackMessageType>(77));
  // A string_view owns no characters. If ToString wrote its numbers into one reused buffer, this
  // second call would turn `first` into "78".
  ToString(static_cast<BackMessageType>(78));
  EXPECT_EQ(first, "77");
}

}  // namespace
}  // namespace ft
