// Register access to the Ethernet PHY behind one network interface, through the
// MII requests that Linux network drivers answer on a socket. Each call prints
// its own result line or error line on standard output.
#ifndef PHYX_PHY_ACCESS_H
#define PHYX_PHY_ACCESS_H

#include <cstdint>

// Descriptor of the control socket, open from phy_bind to phy_close.
extern int sockfd;

// Names the interface and asks the kernel for its PHY address. Returns false
// (after printing the error line) when the socket or the query fails.
bool phy_bind(const char *name);

// Only after a successful phy_bind; the PHY address is the one the query gave.
void phy_read(uint16_t reg);
void phy_write(uint16_t reg, uint16_t value);

// Called after every phy_bind, whether it succeeded or not.
void phy_close();

#endif
