"""Hosts made of network namespaces on a bridge: PREFIX-br holds the
bridge br0, and each host PREFIX-NAME has loopback up and one link (eth0)
to the bridge with the address SUBNET.NUMBER/24. Used by the cluster tests
and the cluster benchmark; needs root. Every command is bounded."""
import subprocess


def sh(*args, check=True):
    return subprocess.run(args, capture_output=True, text=True, timeout=30, check=check)


class BridgedHosts:
    def __init__(self, prefix, subnet, hosts):
        """`hosts`: (name, number) pairs. Whatever was made is removed
        again when one step fails."""
        self.prefix, self.subnet, self.names = prefix, subnet, []
        try:
            self.add("br")
            sh("ip", "-n", self.ns("br"), "link", "add", "br0", "type", "bridge")
            sh("ip", "-n", self.ns("br"), "link", "set", "br0", "up")
            for name, number in hosts:
                self.host(name, number)
        except BaseException:
            self.remove()
            raise

    def ns(self, name):
        return f"{self.prefix}-{name}"

    def address(self, number):
        return f"{self.subnet}.{number}"

    def add(self, name):
        sh("ip", "netns", "add", self.ns(name))
        self.names.append(self.ns(name))

    def host(self, name, number):
        self.add(name)
        ns, link = self.ns(name), f"v{name}"
        sh("ip", "-n", self.ns("br"), "link", "add", link, "type", "veth", "peer", "name", "eth0",
           "netns", ns)
        sh("ip", "-n", self.ns("br"), "link", "set", link, "master", "br0", "up")
        sh("ip", "-n", ns, "addr", "add", f"{self.address(number)}/24", "dev", "eth0")
        sh("ip", "-n", ns, "link", "set", "eth0", "up")
        sh("ip", "-n", ns, "link", "set", "lo", "up")

    def remove(self):
        for ns in reversed(self.names):
            sh("ip", "netns", "del", ns, check=False)
        self.names = []
