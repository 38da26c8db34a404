#pragma once

#include <string>

namespace ft {

// This machine's host name as the system gives it; the empty text when it gives none.
// Any thread.
std::string LocalHostName();

// The first IPv4 address, in dotted decimal, that the system's name look-up gives for
// `hostName`, in the order in which it returns them: of a list of any address family,
// loopback, link-local and virtual adapters' addresses count like any other, IPv6 ones
// are passed over. The empty text when the list holds no IPv4 address, the name is empty
// or the look-up fails; nothing is thrown. Any thread; it may wait for the resolver.
std::string FirstIpv4Address(const std::string& hostName);

}  // namespace ft
