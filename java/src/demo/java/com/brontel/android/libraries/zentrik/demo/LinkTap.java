package com.brontel.android.libraries.zentrik.demo;

import java.io.IOException;
import java.net.DatagramPacket;
import java.net.DatagramSocket;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.net.SocketAddress;
import java.net.SocketTimeoutException;
import java.util.BitSet;
import java.util.HashMap;
import java.util.Map;

/**
 * A loopback relay between the video player and the server that reads the clear trailer of every
 * channel packet passing by. The library shows Java only the frames it renders; the tap shows the
 * demo what happened on the wire: which datagrams of each block arrived, and so how much was lost
 * and which rendered frames needed the erasure code.
 *
 * <p>The player connects to {@link #port()}; the tap forwards its datagrams to the server and the
 * server's back to the player, unchanged.
 */
final class LinkTap implements AutoCloseable {
  /** What arrived of one block. */
  static final class Block {
    int numSource;
    int numPackets;
    int received;
    final BitSet sources = new BitSet();

    boolean missingSource() {
      return sources.cardinality() < numSource;
    }
  }

  private static final int TRAILER_LENGTH = 6;

  private final DatagramSocket socket;
  private final SocketAddress server;
  private final Thread thread;
  private volatile boolean running = true;
  private SocketAddress player;

  // Guarded by this.
  private final Map<Integer, Block> blocks = new HashMap<>();
  private int maxBlockId = -1;
  private long bytesFromServer;
  private long firstDatagramNanos;
  private long lastDatagramNanos;

  LinkTap(InetAddress serverAddress, int serverPort) throws IOException {
    socket = new DatagramSocket(new InetSocketAddress(InetAddress.getLoopbackAddress(), 0));
    socket.setSoTimeout(50);
    socket.setReceiveBufferSize(1 << 20);
    server = new InetSocketAddress(serverAddress, serverPort);
    thread = new Thread(this::relay, "link-tap");
    thread.setDaemon(true);
    thread.start();
  }

  int port() {
    return socket.getLocalPort();
  }

  private void relay() {
    byte[] data = new byte[2048];
    DatagramPacket datagram = new DatagramPacket(data, data.length);
    while (running) {
      try {
        datagram.setLength(data.length);
        socket.receive(datagram);
        SocketAddress from = datagram.getSocketAddress();
        if (from.equals(server)) {
          observe(data, datagram.getLength());
          if (player != null) {
            socket.send(new DatagramPacket(data, datagram.getLength(), player));
          }
        } else {
          player = from;
          socket.send(new DatagramPacket(data, datagram.getLength(), server));
        }
      } catch (SocketTimeoutException e) {
        // Look at |running| again.
      } catch (IOException e) {
        if (running) {
          System.err.println("link tap: " + e.getMessage());
        }
      }
    }
  }

  // Reads the trailer: block id (3 bytes), packet id, K, N; an extension
  // (last byte 0) ends with its own length in the two bytes before it.
  private synchronized void observe(byte[] data, int length) {
    long now = System.nanoTime();
    if (firstDatagramNanos == 0) {
      firstDatagramNanos = now;
    }
    lastDatagramNanos = now;
    bytesFromServer += length;
    int end = length;
    if (length >= 1 && data[length - 1] == 0) {
      if (length < 3) {
        return;
      }
      end -= ((data[length - 3] & 0xFF) << 8) | (data[length - 2] & 0xFF);
    }
    int trailer = end - TRAILER_LENGTH;
    if (trailer < 0) {
      return;
    }
    int blockId = ((data[trailer] & 0xFF) << 16) | ((data[trailer + 1] & 0xFF) << 8)
        | (data[trailer + 2] & 0xFF);
    int packetId = data[trailer + 3] & 0xFF;
    Block block = blocks.computeIfAbsent(blockId, id -> new Block());
    block.numSource = data[trailer + 4] & 0xFF;
    block.numPackets = data[trailer + 5] & 0xFF;
    block.received++;
    if (packetId < block.numSource) {
      block.sources.set(packetId);
    }
    maxBlockId = Math.max(maxBlockId, blockId);
  }

  /** Figures of the stream so far. */
  synchronized Figures figures() {
    Figures figures = new Figures();
    figures.blocks = maxBlockId + 1;
    for (int id = 0; id <= maxBlockId; id++) {
      Block block = blocks.get(id);
      if (block == null) {
        figures.blocksLostEntirely++;
        continue;
      }
      figures.datagramsExpected += block.numPackets;
      figures.datagramsReceived += block.received;
      if (block.missingSource()) {
        // Any K packets of a block rebuild its sources.
        if (block.received >= block.numSource) {
          figures.fecRecoveries++;
        } else {
          figures.blocksBeyondRepair++;
        }
      }
    }
    double seconds = (lastDatagramNanos - firstDatagramNanos) / 1e9;
    figures.kilobitsPerSecond = seconds > 0 ? bytesFromServer * 8 / seconds / 1000 : 0;
    return figures;
  }

  @Override
  public void close() {
    running = false;
    try {
      thread.join(1000);
    } catch (InterruptedException e) {
      Thread.currentThread().interrupt();
    }
    socket.close();
  }

  /** Counts derived from the trailers. */
  static final class Figures {
    int blocks;
    int blocksLostEntirely;
    long datagramsExpected;
    long datagramsReceived;
    // Blocks that lost source packets and had enough others to rebuild them.
    int fecRecoveries;
    // Blocks that lost more than their repair packets could make up for.
    int blocksBeyondRepair;
    double kilobitsPerSecond;

    /** Datagrams lost on the way, as a percentage of those sent for the blocks seen. */
    double lossPercent() {
      return datagramsExpected == 0
          ? 0
          : 100.0 * (datagramsExpected - datagramsReceived) / datagramsExpected;
    }
  }
}
