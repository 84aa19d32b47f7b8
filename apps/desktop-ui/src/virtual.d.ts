declare module 'virtual:sidewell/icon-font' {
  /** The address of the cut icon font. */
  const url: string;
  export default url;
}
