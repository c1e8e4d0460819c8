package com.brontel.android.libraries.zentrik.framework;

import java.security.SecureRandom;
import java.util.Objects;

/**
 * Where the server is and who the client is: the values a {@link VideoPlayer} and a {@link
 * ControlStreamer} of one connection share. Immutable.
 *
 * <pre>{@code
 * ConnectionConfig config = ConnectionConfig.builder()
 *     .address("10.0.0.5").port(3392).key("000102030405060708090a0b0c0d0e0f").build();
 * }</pre>
 */
public final class ConnectionConfig {
  /** The server's address unless set: loopback. */
  public static final String DEFAULT_ADDRESS = "127.0.0.1";
  /** The port unless set: the video peer's usual one. */
  public static final int DEFAULT_PORT = 3392;
  /** The client id unless set. */
  public static final String DEFAULT_CLIENT_ID = "123e4567-e89b-12d3-a456-426655440000";

  private static final SecureRandom RANDOM = new SecureRandom();

  private final String address;
  private final int port;
  private final String clientId;
  private final String key;

  private ConnectionConfig(Builder builder) {
    this.address = builder.address;
    this.port = builder.port;
    this.clientId = builder.clientId;
    this.key = builder.key;
  }

  /** {@return a builder with the defaults and an empty key} */
  public static Builder builder() {
    return new Builder();
  }

  /**
   * A fresh random key of {@code bits} (128 or 256) bits as hexadecimal text, from {@link
   * SecureRandom}. Use one per session: the sealed formats take their nonces from counters that
   * start again with every stream, so two sessions under one key repeat nonces, and a recording of
   * one session can be replayed into another.
   *
   * @throws IllegalArgumentException for any other size
   * @param bits 128 or 256
   * @return 32 or 64 hexadecimal digits
   */
  public static String randomKey(int bits) {
    if (bits != 128 && bits != 256) {
      throw new IllegalArgumentException("key size must be 128 or 256 bits: " + bits);
    }
    byte[] key = new byte[bits / 8];
    RANDOM.nextBytes(key);
    StringBuilder text = new StringBuilder(key.length * 2);
    for (byte b : key) {
      text.append(Character.forDigit((b >> 4) & 0xF, 16)).append(Character.forDigit(b & 0xF, 16));
    }
    return text.toString();
  }

  /** {@return the server's IPv4 address in dotted notation (no name is resolved)} */
  public String address() {
    return address;
  }

  /** {@return the server's UDP port} */
  public int port() {
    return port;
  }

  /** {@return the client identifier sent in every registration} */
  public String clientId() {
    return clientId;
  }

  /**
   * The session's key as hexadecimal text (32 or 64 digits). It travels in the registration, in the
   * clear when the video stream's encryption is off.
   *
   * @return the key text
   */
  public String key() {
    return key;
  }

  /** {@return a builder starting from this configuration} */
  public Builder toBuilder() {
    return new Builder().address(address).port(port).clientId(clientId).key(key);
  }

  @Override
  public String toString() {
    // The key is a secret: never in logs.
    return "ConnectionConfig{" + address + ":" + port + ", clientId=" + clientId + "}";
  }

  /** Builds a {@link ConnectionConfig}. */
  public static final class Builder {
    private String address = DEFAULT_ADDRESS;
    private int port = DEFAULT_PORT;
    private String clientId = DEFAULT_CLIENT_ID;
    private String key = "";

    private Builder() {}

    /**
     * Sets the server's address.
     *
     * @param address IPv4 in dotted notation; no name is resolved
     * @return this builder
     */
    public Builder address(String address) {
      this.address = Objects.requireNonNull(address, "address");
      return this;
    }

    /**
     * Sets the server's UDP port.
     *
     * @param port 0 to 65535
     * @return this builder
     * @throws IllegalArgumentException for a port outside 0 to 65535
     */
    public Builder port(int port) {
      if (port < 0 || port > 65535) {
        throw new IllegalArgumentException("port outside 0..65535: " + port);
      }
      this.port = port;
      return this;
    }

    /**
     * Sets the client id sent in every registration.
     *
     * @param clientId the id the server expects
     * @return this builder
     */
    public Builder clientId(String clientId) {
      this.clientId = Objects.requireNonNull(clientId, "clientId");
      return this;
    }

    /**
     * Sets the session's key.
     *
     * @param key 32 or 64 hexadecimal digits, made for this session alone
     * @return this builder
     */
    public Builder key(String key) {
      this.key = Objects.requireNonNull(key, "key");
      return this;
    }

    /**
     * Sets a fresh random key for this session: {@link ConnectionConfig#randomKey(int)}.
     *
     * @param bits 128 or 256
     * @return this builder
     */
    public Builder randomKey(int bits) {
      this.key = ConnectionConfig.randomKey(bits);
      return this;
    }

    /** {@return the configuration} */
    public ConnectionConfig build() {
      return new ConnectionConfig(this);
    }
  }
}
