// <winsock2.h> before <windows.h>, and both before the table API.
#include <winsock2.h>
#include <ws2tcpip.h>

#include "platform/windows_api.hpp"

#include <iphlpapi.h>

#include <array>
#include <cstring>
#include <vector>

#include "platform/listening_sockets.hpp"

namespace tamso {
namespace {

// One family's table of listening TCP sockets with the process that owns each. Its size can grow
// between the call that measures it and the one that fills it, so the call is repeated.
template <typename Table>
std::optional<std::vector<std::byte>> listenerTable(ULONG family) {
  std::vector<std::byte> table(sizeof(Table));
  for (int attempt = 0; attempt < 4; ++attempt) {
    auto size = static_cast<DWORD>(table.size());
    DWORD status = ::GetExtendedTcpTable(table.data(), &size, FALSE, family, TCP_TABLE_OWNER_PID_LISTENER, 0);
    if (status == NO_ERROR) return table;
    if (status != ERROR_INSUFFICIENT_BUFFER) return std::nullopt;
    table.resize(size);
  }
  return std::nullopt;
}

std::string addressText(int family, const void* address) {
  std::array<char, INET6_ADDRSTRLEN> text{};
  ::inet_ntop(family, address, text.data(), text.size());
  return text.data();
}

int portOf(DWORD port) { return ntohs(static_cast<u_short>(port)); }

bool appendIPv4(std::vector<TcpListener>& listeners) {
  auto table = listenerTable<MIB_TCPTABLE_OWNER_PID>(AF_INET);
  if (!table) return false;
  const auto* rows = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(table->data());
  for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
    const MIB_TCPROW_OWNER_PID& row = rows->table[i];
    in_addr address{};
    address.s_addr = row.dwLocalAddr;
    const int port = portOf(row.dwLocalPort);
    listeners.push_back({.address = addressText(AF_INET, &address) + ":" + std::to_string(port),
                         .port = port,
                         .loopback = (ntohl(row.dwLocalAddr) >> 24) == 127,
                         .owner = row.dwOwningPid});
  }
  return true;
}

bool appendIPv6(std::vector<TcpListener>& listeners) {
  auto table = listenerTable<MIB_TCP6TABLE_OWNER_PID>(AF_INET6);
  if (!table) return false;
  const auto* rows = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(table->data());
  for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
    const MIB_TCP6ROW_OWNER_PID& row = rows->table[i];
    in6_addr address{};
    std::memcpy(&address, row.ucLocalAddr, sizeof address);
    const int port = portOf(row.dwLocalPort);
    const bool loopback =
        IN6_IS_ADDR_LOOPBACK(&address) || (IN6_IS_ADDR_V4MAPPED(&address) && row.ucLocalAddr[12] == 127);
    listeners.push_back({.address = "[" + addressText(AF_INET6, &address) + "]:" + std::to_string(port),
                         .port = port,
                         .loopback = loopback,
                         .owner = row.dwOwningPid});
  }
  return true;
}

}  // namespace

std::optional<std::vector<TcpListener>> tcpListeners() {
  std::vector<TcpListener> listeners;
  if (!appendIPv4(listeners) || !appendIPv6(listeners)) return std::nullopt;
  return listeners;
}

// The ids of the processes in the run time's job: every process of its tree, since none can
// leave the job.
std::set<unsigned long> socketOwners(const SupervisedProcess& tree) {
  std::set<unsigned long> owners;
  std::vector<std::byte> list(sizeof(JOBOBJECT_BASIC_PROCESS_ID_LIST) + 63 * sizeof(ULONG_PTR));
  for (int attempt = 0; attempt < 4; ++attempt) {
    auto* ids = reinterpret_cast<JOBOBJECT_BASIC_PROCESS_ID_LIST*>(list.data());
    BOOL read = ::QueryInformationJobObject(tree.job.get(), JobObjectBasicProcessIdList, ids,
                                            static_cast<DWORD>(list.size()), nullptr);
    if (read == FALSE && ::GetLastError() != ERROR_MORE_DATA) return owners;
    if (read != FALSE && ids->NumberOfProcessIdsInList == ids->NumberOfAssignedProcesses) {
      for (DWORD i = 0; i < ids->NumberOfProcessIdsInList; ++i) {
        owners.insert(static_cast<unsigned long>(ids->ProcessIdList[i]));
      }
      return owners;
    }
    // Room for those the job holds now, and some that may join meanwhile.
    list.resize(sizeof(JOBOBJECT_BASIC_PROCESS_ID_LIST) + (ids->NumberOfAssignedProcesses + 64) * sizeof(ULONG_PTR));
  }
  return owners;
}

}  // namespace tamso
