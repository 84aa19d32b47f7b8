// The web addresses the page knows. The product's real host is not chosen
// yet; until it is, everything lives under the reserved name below, and every
// address the page shows, opens or checks is built here.
export const WEB_DOMAIN = 'kivora.example';

/** The product's web site. */
export const SITE_HOST = WEB_DOMAIN;
/** The download page's host: where the device app and the computer app are offered. */
export const DOWNLOAD_HOST = `download.${WEB_DOMAIN}`;

export const SITE_ADDRESS = `https://${SITE_HOST}`;
export const DOWNLOAD_ADDRESS = `https://${DOWNLOAD_HOST}`;

/** What an account link's QR text begins with, before the ticket. */
export const ACCOUNT_LINK_PREFIX = `https://${SITE_HOST}/link#`;

/** The support contact form's path on the site. */
export const CONTACT_PATH = '/contact/';

/** An address as shown to people: without its "https://". */
export function shownAddress(address: string): string {
  return address.startsWith('https://') ? address.slice('https://'.length) : address;
}
